/*
 * Declares the errors and limits from two macro lists, so that each name is written once. The
 * error list becomes SessionErrorKind, which SessionError pairs with an optional detail. The limit
 * list is expanded twice, into the fields of SessionLimits and into the rows of
 * session_limit_rows, which validate_session_limits walks. A count is tested against one limit by
 * check_session_limit, which words its detail with key_value_detail.
 */
#pragma once

// The one error of the calculation session and the session's twelve limits. A detail
// names the values involved as "key=value" pairs in decimal joined by ", "; every limit
// check fails only when the count is greater than its limit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_kinds.hpp"

namespace gridmint::calculation::pipeline {

// An entry is X(enumerator, dotted code, message). The messages carry no final period because ": "
// and a detail can follow them, as in "calculation exceeds the configured evaluation limit:
// count=5, limit=4".
#define GRIDMINT_SESSION_ERRORS(X)                                                          \
    X(RevisionMismatch, "session.revision_mismatch",                                        \
      "expected workbook revision does not match current state")                            \
    X(CalculationUninitialized, "session.calculation_uninitialized",                        \
      "incremental calculation requires an installed complete calculation state")           \
    X(StateRevisionMismatch, "session.state_revision_mismatch",                             \
      "calculation state does not match the current workbook revision")                     \
    X(IncrementalUnsafe, "session.incremental_unsafe",                                      \
      "the requested workbook change cannot be recalculated incrementally")                 \
    X(StaleResult, "session.stale_result", "calculation completed for stale session state") \
    X(LimitsInvalid, "session.limits_invalid", "session limits must be greater than zero")  \
    X(EditBatchEmpty, "session.edit_batch_empty",                                           \
      "edit batch must contain at least one operation")                                     \
    X(EditBatchLimitExceeded, "session.edit_batch_limit_exceeded",                          \
      "edit batch exceeds the configured operation limit")                                  \
    X(EvaluationLimitExceeded, "session.evaluation_limit_exceeded",                         \
      "calculation exceeds the configured evaluation limit")                                \
    X(DeltaLimitExceeded, "session.delta_limit_exceeded",                                   \
      "calculation delta exceeds the configured cell limit")                                \
    X(DeltaCursorExpired, "session.delta_cursor_expired",                                   \
      "calculation delta cursor is no longer retained")                                     \
    X(DeltaPageLimitExceeded, "session.delta_page_limit_exceeded",                          \
      "calculation delta page exceeds the configured limit")                                \
    X(Cancelled, "session.cancelled", "calculation was cancelled")                          \
    X(FormulaRewriteLimitExceeded, "session.formula_rewrite_limit_exceeded",                \
      "formula rewrite exceeds the configured whole-workbook limit")                        \
    X(TableMaterializationLimitExceeded, "session.table_materialization_limit_exceeded",    \
      "table resize exceeds the configured materialization-cell limit")                     \
    X(TransactionConsumed, "session.transaction_consumed",                                  \
      "workbook transaction was already installed, discarded, or found stale")              \
    X(TransactionCursorInvalid, "session.transaction_cursor_invalid",                       \
      "transaction detail cursor does not belong to this report section")                   \
    X(TransactionDetailLimitExceeded, "session.transaction_detail_limit_exceeded",          \
      "transaction report exceeds the configured retained-detail limit")                    \
    X(TransactionResourceLimitExceeded, "session.transaction_resource_limit_exceeded",      \
      "workbook transaction exceeded the configured resource limit")
// The list is passed by its macro name, so it has to be defined above this line.
GRIDMINT_ERROR_KINDS(SessionErrorKind, GRIDMINT_SESSION_ERRORS)

// Kind and optional detail; its text is the message, then ": " and the detail.
using SessionError = base::DetailedError<SessionErrorKind>;

// A present detail is kept at exactly its length; an empty one stays present.
SessionError make_session_error(SessionErrorKind kind,
                                std::optional<std::string> detail = std::nullopt);

// Returns a view of what error.message() gives, so the caller owns no characters and must not keep
// the view longer than its source lives.
std::string_view session_error_message(const SessionError& error);

// One "key=value" part of a detail. The key is only viewed, so its characters must live until
// key_value_detail has copied them into the string it returns; a literal always does.
struct DetailPair {
    std::string_view key;  // without the "="
    // Unsigned, so a negative number cannot be represented in a detail.
    std::uint64_t value;
};

// "key=value, key=value", the values in decimal.
std::string key_value_detail(std::initializer_list<DetailPair> pairs);

// Fails with `kind` and the detail `key`=count ", limit=" limit when count > limit.
std::expected<void, SessionError> check_session_limit(SessionErrorKind kind, std::string_view key,
                                                      std::uint64_t count, std::uint64_t limit);

// X(field, default): the twelve limits in their fixed order.
#define GRIDMINT_SESSION_LIMITS(X)           \
    X(max_edit_operations, 100000)           \
    X(max_evaluated_cells, 1000000)          \
    X(max_delta_cells, 1000000)              \
    X(max_retained_deltas, 256)              \
    X(max_delta_page, 100)                   \
    X(max_transaction_detail_items, 2000000) \
    X(max_transaction_page, 1000)            \
    X(max_rewrite_formulas, 1000000)         \
    X(max_rewrite_source_bytes, 268435456)   \
    X(max_rewrite_ast_nodes, 10000000)       \
    X(max_rewrite_source_edits, 10000000)    \
    X(max_table_materialized_cells, 1000000)

// Default-constructed it holds the built-in defaults, which every session uses.
struct SessionLimits {
// The list's default becomes the member initializer, so max_delta_page starts at 100 without any
// constructor code.
#define GRIDMINT_SESSION_LIMIT_FIELD(field, value) std::uint64_t field = value;
    // The fields are declared in list order; reordering the list changes the order of aggregate
    // initialization as well as the order of the rows.
    GRIDMINT_SESSION_LIMITS(GRIDMINT_SESSION_LIMIT_FIELD)
#undef GRIDMINT_SESSION_LIMIT_FIELD

    friend bool operator==(const SessionLimits&, const SessionLimits&) = default;
};

// Describes one limit so that code can loop over the limits instead of naming them. The member
// pointer belongs to no particular object: limits.*row.field reads that limit from whichever
// SessionLimits is at hand.
struct SessionLimitRow {
    std::string_view name;
    std::uint64_t default_value;
    std::uint64_t SessionLimits::*field;
};

// Stringizing the field gives the row its name, so the max_delta_page entry becomes
// {"max_delta_page", 100, &SessionLimits::max_delta_page}. The default comes from the same list
// entry as the member initializer, so the two cannot drift apart. A limit added to the list gets
// its row here, and with it the zero check, without further edits.
inline constexpr SessionLimitRow session_limit_rows[] = {
#define GRIDMINT_SESSION_LIMIT_ROW(field, value) {#field, value, &SessionLimits::field},
    GRIDMINT_SESSION_LIMITS(GRIDMINT_SESSION_LIMIT_ROW)
#undef GRIDMINT_SESSION_LIMIT_ROW
};

// LimitsInvalid when any limit is zero.
std::expected<void, SessionError> validate_session_limits(const SessionLimits& limits);

}  // namespace gridmint::calculation::pipeline
