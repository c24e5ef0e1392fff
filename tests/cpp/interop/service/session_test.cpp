/*
 * Follows a session from creation to closing, together with the calculation requests it tracks. A
 * request takes an id, registers its cancellation token under that id, and ends through
 * finish_request or clear_finished_calculation, which act only if the id is still the current one.
 * The session holds one token at a time: registering a newer request cancels the older token, and
 * closing or destroying the session cancels the one it holds. Taking an id does not use it up;
 * registering does.
 */
#include "interop/service/calculation_requests.hpp"
#include "interop/service/session_state.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "xlsx/test_zip.hpp"

namespace gridmint::interop::service {
namespace {

TEST(SessionLifecycle, FreshSessionsFromEveryConstructor) {
    auto bytes = test::minimal_package().bytes();
    SessionState created = new_session_state();
    auto opened = open_workbook_bytes(bytes, 268435456);
    ASSERT_TRUE(opened) << opened.error().message;
    // Goes through pointers so that both sessions meet the same checks without being copied.
    for (const SessionState* state : {&created, &*opened}) {
        EXPECT_FALSE(state->preview);
        EXPECT_FALSE(calculation_active(*state));
        EXPECT_EQ(state->next_request_id, 1u);
        EXPECT_EQ(state->next_preview_id, 1u);
        EXPECT_FALSE(state->session.installed_calculation);
        EXPECT_EQ(state->session.limits, service_session_limits());
        ASSERT_EQ(state->session.draft.workbook->sheets().size(), 1u);
        EXPECT_EQ(state->session.draft.workbook->sheets()[0].name(), "Sheet1");
    }
    // The source document is where the two differ: a created session has no package behind it, an
    // opened one keeps its own.
    EXPECT_FALSE(created.session.draft.source_document);
    EXPECT_TRUE(opened->session.draft.source_document);
}

TEST(SessionLifecycle, AnOpenedDraftKeepsTheReadersPhoneticAnnotations) {
    test::TestZip zip;
    zip.add("[Content_Types].xml", test::kMinimalContentTypes);
    zip.add("_rels/.rels", test::kMinimalPackageRels);
    zip.add("xl/workbook.xml", test::kMinimalWorkbook);
    zip.add("xl/_rels/workbook.xml.rels", test::kMinimalWorkbookRels);
    // Both cells hold inline strings, but only B3 has a phonetic run (rPh). C3 is the plain cell
    // that must not be marked.
    zip.add(
        "xl/worksheets/sheet1.xml",
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>"
        "<row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><t>ab</t><rPh sb=\"0\" "
        "eb=\"1\"><t>ka</t></rPh>"
        "</is></c><c r=\"C3\" "
        "t=\"inlineStr\"><is><t>cd</t></is></c></row></sheetData></worksheet>");
    auto opened = open_workbook_bytes(zip.bytes(), 268435456);
    ASSERT_TRUE(opened) << opened.error().message;
    const auto& presentation = opened->session.draft.presentation;
    // The arguments are sheet id, row, column: B3 is annotated and C3 is not. The last check asks
    // for C2, which would come out true if row and column were swapped.
    EXPECT_TRUE(presentation.is_annotated(1, 3, 2));
    EXPECT_FALSE(presentation.is_annotated(1, 3, 3));
    EXPECT_FALSE(presentation.is_annotated(1, 2, 3));
}

TEST(SessionLifecycle, OpenFailures) {
    // A file that cannot be opened keeps the reader's code both as the error's code and as its
    // source code. The path and the system's message go into fields of their own, and detail stays
    // empty.
    auto missing = open_workbook_path("/nonexistent/gridmint/book.xlsx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "xlsx.io");
    EXPECT_EQ(missing.error().kind, InteropErrorKind::Read);
    EXPECT_EQ(missing.error().details.source_code, "xlsx.io");
    EXPECT_EQ(missing.error().details.detail, std::nullopt);
    EXPECT_EQ(missing.error().details.path, "/nonexistent/gridmint/book.xlsx");
    EXPECT_EQ(missing.error().details.os_error, std::strerror(ENOENT));

    auto bytes = test::minimal_package().bytes();
    // A zero limit is an error in the request and has the kind Input. An archive larger than a
    // valid limit is a Read error, as the next case shows.
    auto zero = open_workbook_bytes(bytes, 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().code, "interop.workbook.archive_limit_invalid");
    EXPECT_EQ(zero.error().kind, InteropErrorKind::Input);

    // The limit is the caller's: one byte short of the archive refuses it, its size passes.
    auto tight = open_workbook_bytes(bytes, bytes.size() - 1);
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error().code, "xlsx.archive_too_large");
    EXPECT_EQ(tight.error().kind, InteropErrorKind::Read);
    EXPECT_TRUE(open_workbook_bytes(bytes, bytes.size()));

    // Nine bytes that form no zip archive. The exact code is left open; the test requires only a
    // Read error whose source code is the same as its code.
    const unsigned char junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'z', 'i', 'p'};
    auto bad = open_workbook_bytes(junk, 268435456);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, InteropErrorKind::Read);
    EXPECT_EQ(bad.error().details.source_code, bad.error().code);
}

TEST(SessionLifecycle, CloseCancelsTheRegisteredTokenAndDropsThePreview) {
    SessionState state = new_session_state();
    // Closing an idle session has no effect and leaves it usable, as the requests registered below
    // show. Cancelling without a registered token returns false.
    close_session(state);  // nothing to do
    EXPECT_FALSE(cancel_active_calculation(state));

    auto token = calculation::CancellationToken::create();
    register_request(state, take_request_id(state).value(), token);
    state.preview = PublishedPreview{1};
    // The result says whether a token is registered, not whether this call was the one that
    // cancelled it, so the repeated call returns true as well.
    EXPECT_TRUE(cancel_active_calculation(state));
    EXPECT_TRUE(cancel_active_calculation(state));
    EXPECT_TRUE(calculation_active(state));  // cancelled, still registered

    auto second = calculation::CancellationToken::create();
    // Replaces the token that is already cancelled with a live one, so that the cancellation seen
    // after closing must come from close_session.
    register_request(state, take_request_id(state).value(), second);
    close_session(state);
    // The test holds its own reference to the token and can still ask it after the session has let
    // go.
    EXPECT_TRUE(second->is_cancelled());
    EXPECT_FALSE(calculation_active(state));
    EXPECT_FALSE(state.preview);
}

TEST(SessionLifecycle, ReleasingAStateCancelsItsRequest) {
    auto token = calculation::CancellationToken::create();
    {
        SessionState state = new_session_state();
        register_request(state, take_request_id(state).value(), token);
        // The move hands the registration over without cancelling it. Both the moved-from and the
        // new state end with this block, and only then may the token be cancelled.
        SessionState moved = std::move(state);
        EXPECT_FALSE(token->is_cancelled());
    }
    EXPECT_TRUE(token->is_cancelled());
}

TEST(CalculationRequests, ANewerRequestSupersedesTheOlder) {
    SessionState state = new_session_state();
    auto first_token = calculation::CancellationToken::create();
    std::uint64_t first = take_request_id(state).value();
    register_request(state, first, first_token);
    auto second_token = calculation::CancellationToken::create();
    std::uint64_t second = take_request_id(state).value();
    // Registering id 2 cancels the token of id 1 at once, before the older request tries to
    // finish.
    register_request(state, second, second_token);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(first_token->is_cancelled());

    // Id 1 is no longer the current one, so its result is refused with the general cancelled error
    // and empty details. The refusal must not release the token that belongs to id 2.
    auto refused = finish_request(state, first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session.cancelled");
    EXPECT_EQ(refused.error().message, "calculation request was cancelled or superseded");
    EXPECT_EQ(refused.error().details, InteropErrorDetails{});
    EXPECT_TRUE(calculation_active(state));  // the newer token stays

    EXPECT_TRUE(finish_request(state, second));
    EXPECT_FALSE(calculation_active(state));
    // A normal finish releases the token without cancelling it, so others who hold it do not see
    // completed work as cancelled.
    EXPECT_FALSE(second_token->is_cancelled());
}

TEST(CalculationRequests, CancelledRequestsAndClearing) {
    SessionState state = new_session_state();
    std::uint64_t id = take_request_id(state).value();
    register_request(state, id, calculation::CancellationToken::create());
    cancel_active_calculation(state);
    // The id is still the current one, but its token was cancelled, and that alone is enough to
    // refuse the finish.
    EXPECT_FALSE(finish_request(state, id));
    EXPECT_FALSE(calculation_active(state));  // its own token is released

    std::uint64_t next = take_request_id(state).value();
    register_request(state, next, calculation::CancellationToken::create());
    clear_finished_calculation(state, id);  // an older request clears nothing
    EXPECT_TRUE(calculation_active(state));
    clear_finished_calculation(state, next);
    EXPECT_FALSE(calculation_active(state));

    // A failed begin takes no id: the next begin still gets the same one.
    EXPECT_EQ(take_request_id(state).value(), next + 1);
    // The counter moves on registration and not when an id is taken. Ids 1 and 2 were registered
    // above, so both calls return 3.
    EXPECT_EQ(take_request_id(state).value(), next + 1);

    // This value marks the end of the counter. It is refused instead of handed out, so ids cannot
    // wrap round and match an older request.
    state.next_request_id = EXHAUSTED_REQUEST_ID;
    auto exhausted = take_request_id(state);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().code, "interop.calculation.request_id_exhausted");
    EXPECT_EQ(exhausted.error().kind, InteropErrorKind::State);
}

TEST(CalculationRequests, OptionsAndWords) {
    CalculationOptionsDto options;
    // The fraction has to survive: the serial is passed on as given and is not cut to a whole day.
    // The limits are not taken from the caller and stay at their defaults.
    options.today_serial = 45000.5;
    options.arithmetic_semantics = calculation::ArithmeticSemantics::Ieee754;
    auto built = build_calculation_options(options);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->today_serial, 45000.5);
    EXPECT_EQ(built->limits, calculation::CalculationLimits{});
    EXPECT_EQ(built->arithmetic_semantics, calculation::ArithmeticSemantics::Ieee754);

    // Neither NaN nor infinity is let through to a calculation; they are refused while the options
    // are built.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        CalculationOptionsDto now_bad;
        now_bad.now_serial = bad;
        auto refused = build_calculation_options(now_bad);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "validation.non_finite_number");
        EXPECT_EQ(refused.error().kind, InteropErrorKind::Validation);
    }

    // The words are matched by exact spelling, so Full and IEEE_754 are refused although ieee_754
    // is accepted. Each parser has an error code of its own.
    EXPECT_EQ(parse_recalculation_mode("incremental").value(), RecalculationMode::Incremental);
    EXPECT_EQ(parse_recalculation_mode("Full").error().code, "interop.calculation.mode_invalid");
    EXPECT_EQ(parse_arithmetic_semantics("ieee_754").value(),
              calculation::ArithmeticSemantics::Ieee754);
    EXPECT_EQ(parse_arithmetic_semantics("IEEE_754").error().code,
              "interop.calculation.arithmetic_semantics_invalid");
    EXPECT_EQ(parse_financial_solver_semantics("extended_search").value(),
              calculation::FinancialSolverSemantics::ExtendedSearch);
    EXPECT_EQ(parse_financial_solver_semantics("").error().code,
              "interop.calculation.financial_solver_semantics_invalid");
}

}  // namespace
}  // namespace gridmint::interop::service

#include "bindings/common/session_guard.hpp"

namespace gridmint::interop::service {
namespace {

TEST(SessionLifecycle, TheBindingGuardClosesTheState) {
    bindings::common::SessionHandle<SessionState> handle(new_session_state());
    auto token = calculation::CancellationToken::create();
    {
        // Locking may yield nothing, so the first star reaches the guard and the second the
        // session state. The inner block ends the guard before the handle is closed.
        auto guard = bindings::common::SessionGuard<SessionState>::try_lock(handle);
        ASSERT_TRUE(guard);
        register_request(**guard, take_request_id(**guard).value(), token);
        (*guard)->preview = PublishedPreview{1};
    }
    // Closing the handle must also cancel the token registered through the guard; after that the
    // handle can no longer be locked.
    handle.close();
    EXPECT_TRUE(token->is_cancelled());
    EXPECT_FALSE(bindings::common::SessionGuard<SessionState>::try_lock(handle));
}

}  // namespace
}  // namespace gridmint::interop::service

namespace gridmint::interop::service {
namespace {

TEST(CalculationRequests, AFailedPreparationChangesNothing) {
    SessionState state = new_session_state();
    auto registered = calculation::CancellationToken::create();
    // The callback prepares the work and returns either a value or an error. On success
    // begin_request registers the token and returns the value, here 7, next to the id.
    auto first = begin_request(state, registered, [](const calculation::CancellationTokenRef&) {
        return std::expected<int, InteropError>(7);
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, 1u);
    EXPECT_EQ(first->prepared, 7);

    // The preparation fails, so its error comes back and the session stays as it was: the first
    // token is still registered and not cancelled, and the next id is still 2. A newer request
    // replaces an older one only once its preparation has succeeded.
    auto refused = begin_request(
        state, calculation::CancellationToken::create(),
        [](const calculation::CancellationTokenRef&) -> std::expected<int, InteropError> {
            return std::unexpected(
                interop_error_from_session_error(calculation::pipeline::make_session_error(
                    calculation::pipeline::SessionErrorKind::CalculationUninitialized)));
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "session.calculation_uninitialized");
    EXPECT_FALSE(registered->is_cancelled());
    EXPECT_EQ(state.next_request_id, 2u);
    EXPECT_EQ(state.calculation_token, registered);

    // The id check comes before the preparation runs.
    state.next_request_id = EXHAUSTED_REQUEST_ID;
    // Set only inside the callback, so it shows whether the preparation ran at all.
    bool prepared = false;
    auto exhausted = begin_request(state, calculation::CancellationToken::create(),
                                   [&](const calculation::CancellationTokenRef&) {
                                       prepared = true;
                                       return std::expected<int, InteropError>(1);
                                   });
    ASSERT_FALSE(exhausted);
    EXPECT_FALSE(prepared);
    EXPECT_EQ(exhausted.error().code, "interop.calculation.request_id_exhausted");
}

}  // namespace
}  // namespace gridmint::interop::service
