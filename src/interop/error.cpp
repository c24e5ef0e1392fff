/*
 * Builds the service's error records. Own codes take their kind, code and message from the table
 * in the header, while errors of other layers pass through a converter that copies out the parts
 * to keep. Both routes end in one of two build functions, which differ only in whether the message
 * is copied or moved. The functions that choose a kind by code serve the converter templates in
 * the header.
 */
#include "interop/error.hpp"

#include <utility>

namespace gridmint::interop {

// Indexed by the enum's value, so the words must stay in the order of InteropErrorKind.
std::string_view interop_error_kind_word(InteropErrorKind kind) {
    static constexpr std::string_view words[] = {"input", "validation", "read", "write", "state"};
    return words[static_cast<std::size_t>(kind)];
}

InteropError build_interop_error(InteropErrorKind kind, std::string_view code,
                                 std::string_view message, InteropErrorDetails details) {
    return InteropError{std::string(code), std::string(message), std::move(details), kind};
}

// Takes over a message that was formatted for this record, which saves a second copy of the text.
InteropError build_interop_error_owned(InteropErrorKind kind, std::string_view code,
                                       std::string message, InteropErrorDetails details) {
    return InteropError{std::string(code), std::move(message), std::move(details), kind};
}

namespace {

// Expands the same table that declares the codes, one kind per row. The lookup below relies on
// each code's value being its row, counted from 0.
constexpr InteropErrorKind interop_code_kinds[] = {
#define GRIDMINT_INTEROP_CODE_KIND(name, code, message, kind) InteropErrorKind::kind,
    GRIDMINT_INTEROP_CODES(GRIDMINT_INTEROP_CODE_KIND)
#undef GRIDMINT_INTEROP_CODE_KIND
};

}  // namespace

// Looks up by enumerator and not by code text, because two rows share the text
// "session.cancelled".
InteropErrorKind interop_code_kind(InteropCode code) {
    return interop_code_kinds[static_cast<std::size_t>(code)];
}

InteropError interop_error(InteropCode code) {
    return build_interop_error(interop_code_kind(code), base::error_code(code),
                               base::error_message(code));
}

InteropError interop_error(InteropCode code, std::string detail) {
    InteropErrorDetails details;
    details.detail = std::move(detail);
    return build_interop_error(interop_code_kind(code), base::error_code(code),
                               base::error_message(code), std::move(details));
}

// The code goes into both the record's code and source_code, which marks the record as converted
// from a layer error.
InteropError interop_error_from_model_error(workbook::WorkbookModelError error) {
    InteropErrorDetails details;
    details.source_code = std::string(error.code());
    return build_interop_error_owned(InteropErrorKind::Validation, error.code(), error.text(),
                                     std::move(details));
}

namespace {

// Reader and writer errors share one shape: code, text form, source id and detail, and
// the system's text when the cause is a failure of the file services.
template <class IoCause, class E>
InteropError from_package_error(InteropErrorKind kind, const E& error) {
    InteropErrorDetails details;
    details.source_code = std::string(error.code());
    details.source_id = error.source_id();
    details.detail = error.detail();
    // Filled only when the cause is of the given I/O type; otherwise os_error stays absent. The
    // reader and the writer each have their own such type, hence the template parameter.
    if (const auto* io = error.template cause_as<IoCause>()) details.os_error = io->text();
    return build_interop_error_owned(kind, error.code(), error.text(), std::move(details));
}

}  // namespace

InteropError interop_error_from_read_error(xlsx::reader::XlsxReadError error) {
    return from_package_error<xlsx::reader::IoError>(InteropErrorKind::Read, error);
}

InteropError interop_error_from_write_error(xlsx::write::XlsxWriteError error) {
    return from_package_error<xlsx::write::IoError>(InteropErrorKind::Write, error);
}

// Uses the fixed message and not a text form, so the variable part appears only in detail.
InteropError interop_error_from_session_error(calculation::pipeline::SessionError error) {
    InteropErrorDetails details;
    details.source_code = std::string(error.code());
    details.detail = error.detail();
    return build_interop_error(InteropErrorKind::State, error.code(), error.message(),
                               std::move(details));
}

// The alternative held decides the kind: a model error becomes validation, a session error becomes
// state.
InteropError interop_error_from_edit_error(
    std::variant<workbook::WorkbookModelError, calculation::pipeline::SessionError> error) {
    if (auto* model = std::get_if<workbook::WorkbookModelError>(&error))
        return interop_error_from_model_error(std::move(*model));
    return interop_error_from_session_error(
        std::move(std::get<calculation::pipeline::SessionError>(error)));
}

InteropError interop_error_from_formula_syntax_error(const calculation::FormulaSyntaxError& error) {
    InteropErrorDetails details;
    details.source_code = std::string(error.code());
    // The span is written as the error's start and end numbers, with no offset added: 0 and 12
    // give "bytes 0..12".
    details.detail = "bytes " + std::to_string(error.start) + ".." + std::to_string(error.end);
    return build_interop_error(InteropErrorKind::Validation, error.code(), error.message(),
                               std::move(details));
}

// Compares the whole code, so a code not named here falls to state.
InteropErrorKind defined_name_error_kind(std::string_view code) {
    return code == "defined_name.unknown_current_sheet" ? InteropErrorKind::Input
                                                        : InteropErrorKind::State;
}

// The fallback is the reverse of the one above: a code not named here is blamed on the input. A
// new code that describes the session's state must be added to the test.
InteropErrorKind target_error_kind(std::string_view code) {
    return code == "calculation.target.cancelled" || code == "calculation.target.stale_result"
               ? InteropErrorKind::State
               : InteropErrorKind::Input;
}

}  // namespace gridmint::interop
