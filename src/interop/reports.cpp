/*
 * Appends records as JSON text to a string owned by the caller, without clearing what it already
 * holds. A record's writer opens an ObjectWriter and chains one field() call per key, so the order
 * of the calls is the order of the keys. field() passes the value to the write_value overload for
 * its type, which writes a scalar, walks a vector or optional, or goes back to the write_json of a
 * nested record. Nested output lands in the same string, so an inner object has to be closed
 * before the outer one continues.
 */
#include "interop/reports.hpp"

#include <charconv>
#include <cmath>
#include <concepts>
#include <string_view>

#include "interop/json_reader.hpp"

namespace gridmint::interop {

namespace {

// The public writers stay visible beside the private ones declared here.
using interop::write_json;

// These declarations must come before the write_value templates. Argument-dependent lookup for a
// type such as ProviderDto searches the enclosing namespace but not the unnamed one inside it, so
// a private writer declared later would not be found and the record would match no overload.
struct ReportReceipt;
void write_json(std::string& out, const ProviderDto& provider);
void write_json(std::string& out, const PreviewCursorDto& cursor);
void write_json(std::string& out, const PreviewDetailCountsDto& counts);
void write_json(std::string& out, const TargetCalculationLimitsDto& limits);
void write_json(std::string& out, const TargetCellDto& cell);
void write_json(std::string& out, const ReportReceipt& wrapped);

void write_unsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so the conversion fits.
    // to_chars adds no terminator; result.ptr marks the end.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void write_value(std::string& out, bool value) {
    out += value ? "true" : "false";
}
// Takes unsigned integers of whatever width as an exact match. Without it a std::uint32_t would
// convert equally well to bool and to double, and the call would be ambiguous. bool also counts as
// an unsigned integral type, hence its exclusion.
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_value(std::string& out, T value) {
    write_unsigned(out, value);
}
void write_value(std::string& out, double value) {
    write_json_number(out, value);
}
void write_value(std::string& out, const std::string& value) {
    write_json_string(out, value);
}
void write_value(std::string& out, std::string_view value) {
    write_json_string(out, value);
}
// String literals such as "targets" land here. Without this overload the built-in pointer-to-bool
// conversion would win over the conversion to std::string_view, and the literal would be written
// as true.
void write_value(std::string& out, const char* value) {
    write_json_string(out, value);
}
// Accepts a type only if some write_json takes it, which is how nested records re-enter their own
// writers. A type without a writer fails to compile instead of producing wrong text.
template <class T>
requires requires(std::string& o, const T& v) {
    write_json(o, v);
}
void write_value(std::string& out, const T& value) {
    write_json(out, value);
}
// Declared ahead of the vector writer so that the two can call each other: a vector of optionals
// needs this name visible here, since lookup at instantiation does not reach the unnamed namespace
// for such types.
template <class T>
void write_value(std::string& out, const std::optional<T>& value);
template <class T>
void write_value(std::string& out, const std::vector<T>& values) {
    out += '[';
    // The comma goes before each element except the first, so an empty vector gives [] and three
    // elements get two commas.
    bool first = true;
    for (const auto& value : values) {
        if (!first) out += ',';
        first = false;
        write_value(out, value);
    }
    out += ']';
}
template <class T>
void write_value(std::string& out, const std::optional<T>& value) {
    // The key has been written by the time a field's value gets here, so an empty optional must
    // still write something to keep the object valid.
    if (value)
        write_value(out, *value);
    else
        out += "null";
}

// Writes "{", then each field as "key":value separated by ",", then "}" on close().
class ObjectWriter {
public:
    // The brace is appended on construction, so a writer must be created exactly where its object
    // begins. The string is held by reference and must outlive the writer.
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    // The class has to stay below the write_value overloads, because this template finds them by
    // ordinary lookup at its definition. Returning the writer itself lets a temporary carry a
    // whole chain, as it lives until the end of the full expression.
    template <class T>
    ObjectWriter& field(std::string_view key, const T& value) {
        if (!first_) out_ += ',';
        first_ = false;
        // The key goes through the string writer too, so it is quoted and escaped like a value.
        write_json_string(out_, key);
        out_ += ':';
        write_value(out_, value);
        return *this;
    }
    // There is no destructor that does this: a chain that ends without close() leaves the object
    // open. Calling it on a writer with no fields gives {}.
    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

void write_json(std::string& out, const ProviderDto& provider) {
    ObjectWriter(out).field("name", provider.name).field("version", provider.version).close();
}

void write_json(std::string& out, const PreviewCursorDto& cursor) {
    ObjectWriter(out).field("preview_id", cursor.preview_id).field("token", cursor.token).close();
}

void write_json(std::string& out, const PreviewDetailCountsDto& counts) {
    ObjectWriter(out)
        .field("affected", counts.affected)
        .field("evaluated", counts.evaluated)
        .field("preview_results", counts.preview_results)
        .field("preview_issues", counts.preview_issues)
        .field("install_results", counts.install_results)
        .close();
}

void write_json(std::string& out, const TargetCalculationLimitsDto& limits) {
    ObjectWriter(out)
        .field("max_targets", limits.max_targets)
        .field("max_result_cells", limits.max_result_cells)
        .field("max_evaluated_cells", limits.max_evaluated_cells)
        .close();
}

void write_json(std::string& out, const TargetCellDto& cell) {
    ObjectWriter(out).field("cell", cell.cell).field("result", cell.result).close();
}

// The receipt inside a JSON report: always schema version 1 and no table ids.
struct ReportReceipt {
    // Borrowed, not copied. The wrapper is built as a temporary inside a call, so the receipt
    // outlives it.
    const EditReceiptDto& receipt;
};

void write_json(std::string& out, const ReportReceipt& wrapped) {
    const EditReceiptDto& r = wrapped.receipt;
    // The version is a typed constant, not a value read from the receipt. The explicit
    // std::uint32_t selects the unsigned writer, where a plain 1 would be an int and have no exact
    // scalar overload.
    ObjectWriter(out)
        .field("schema_version", std::uint32_t{1})
        .field("base_revision", r.base_revision)
        .field("result_revision", r.result_revision)
        .field("applied_change_count", r.applied_change_count)
        .field("changed_cells", r.changed_cells)
        .field("calculation_changed_cells", r.calculation_changed_cells)
        .field("created_sheet_ids", r.created_sheet_ids)
        .field("topology_changed", r.topology_changed)
        .field("calculation_metadata_changed", r.calculation_metadata_changed)
        .close();
}

}  // namespace

void write_json_number(std::string& out, double value) {
    // JSON has no notation for NaN or infinity. The test must come before the call below, which
    // expects a finite value.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    json::append_shortest_float(out, value);
}

void write_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // char may be signed, in which case a UTF-8 byte such as 0xC3 would be negative and
        // compare below 0x20. The unsigned copy sends it to the branch that copies bytes
        // unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void write_json(std::string& out, const CellValueDto& value) {
    ObjectWriter object(out);
    object.field("kind", cell_value_kind_word(value));
    // The type of the active alternative picks the write_value overload for its value. Blank is
    // skipped at compile time, so a blank cell is an object with just its kind and no "value" key.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<T, CellValueDto::Blank>) object.field("value", v.value);
        },
        value.value);
    object.close();
}

void write_json(std::string& out, const UnavailableDto& unavailable) {
    ObjectWriter(out)
        .field("code", unavailable.code)
        .field("message", unavailable.message)
        .field("detail", unavailable.detail)
        .close();
}

// The two outcomes have different shapes. A value is nested as its own object under "value", while
// the fields of an unavailable result sit directly beside "kind". They are listed here separately
// from the UnavailableDto writer, so a key added there does not appear here by itself.
void write_json(std::string& out, const CalculatedResultDto& result) {
    ObjectWriter object(out);
    if (const auto* value = std::get_if<CellValueDto>(&result.result)) {
        object.field("kind", "value").field("value", *value);
    } else {
        // std::get throws when the variant holds another type, so a further alternative in the
        // result would need its own branch.
        const auto& unavailable = std::get<UnavailableDto>(result.result);
        object.field("kind", "unavailable")
            .field("code", unavailable.code)
            .field("message", unavailable.message)
            .field("detail", unavailable.detail);
    }
    object.close();
}

void write_json(std::string& out, const CellRefDto& cell) {
    ObjectWriter(out)
        .field("sheet_id", cell.sheet_id)
        .field("sheet_name", cell.sheet_name)
        .field("address", cell.address)
        .close();
}

void write_json(std::string& out, const FormulaOriginDto& origin) {
    ObjectWriter(out)
        .field("kind", origin.kind)
        .field("anchor", origin.anchor)
        .field("range", origin.range)
        .close();
}

// The origin is flattened: "origin" holds just the kind, with anchor and range as its siblings.
// Elsewhere a FormulaOriginDto is written as a nested object, so the two layouts must be changed
// separately.
void write_json(std::string& out, const ChangedCellDto& cell) {
    ObjectWriter(out)
        .field("cell", cell.cell)
        .field("origin", cell.origin.kind)
        .field("anchor", cell.origin.anchor)
        .field("range", cell.origin.range)
        .field("result", cell.result)
        .close();
}

void write_json(std::string& out, const FingerprintDto& fingerprint) {
    ObjectWriter(out)
        .field("schema_version", fingerprint.schema_version)
        .field("digest_hex", fingerprint.digest_hex)
        .close();
}

// Goes through the wrapper, so a receipt has the same text whether it is written directly or
// inside a report.
void write_json(std::string& out, const EditReceiptDto& receipt) {
    write_json(out, ReportReceipt{receipt});
}

void write_json(std::string& out, const CalculationReportDto& report) {
    ObjectWriter(out)
        .field("schema_version", report.schema_version)
        .field("cursor", report.cursor)
        .field("base_revision", report.base_revision)
        .field("result_revision", report.result_revision)
        .field("mode", report.mode)
        .field("reason", report.reason)
        .field("dirty_count", report.dirty_count)
        .field("evaluated_count", report.evaluated_count)
        .field("parsed_formula_count", report.parsed_formula_count)
        .field("changed_cells", report.changed_cells)
        .field("removed_materialized_cells", report.removed_materialized_cells)
        .close();
}

void write_json(std::string& out, const calculation::CalculationOptions& options) {
    ObjectWriter object(out);
    // Both enumerations are written by comparing with one value and using the other word for
    // everything else. A new enumerator would therefore come out as "excel_near_zero" or
    // "excel_iteration_budget" until it gets its own case.
    object.field("today_serial", options.today_serial)
        .field("now_serial", options.now_serial)
        .field("arithmetic_semantics",
               options.arithmetic_semantics == calculation::ArithmeticSemantics::Ieee754
                   ? "ieee_754"
                   : "excel_near_zero")
        .field("financial_solver_semantics",
               options.financial_solver_semantics ==
                       calculation::FinancialSolverSemantics::ExtendedSearch
                   ? "extended_search"
                   : "excel_iteration_budget")
        .field("random_seed", options.random_seed);
    // The limits object writes its keys in the limits' own order.
    std::string limits;
    ObjectWriter limit_object(limits);
    // Each row pairs a key with a pointer to a member of the limits, so a row added to that table
    // appears in the output without a change here.
    for (const auto& row : calculation::calculation_limit_rows)
        limit_object.field(row.option_key, options.limits.*row.field);
    limit_object.close();
    // The finished object is appended raw, since field() would quote and escape it as a string.
    // The comma is unconditional because earlier fields have been written by now.
    out += ",\"limits\":";
    out += limits;
    // Ends the outer object by hand in place of object.close(); calling both would write two
    // closing braces.
    out += '}';
}

// Nothing is derived from the struct's layout: a member added to the record stays out of the JSON
// until it gets a field() call here, and its place in the chain fixes its place in the text.
void write_json(std::string& out, const PreviewReportDto& r) {
    ObjectWriter(out)
        .field("contract_version", r.contract_version)
        .field("base_revision", r.base_revision)
        .field("result_revision", r.result_revision)
        .field("base_fingerprint", r.base_fingerprint)
        .field("result_fingerprint", r.result_fingerprint)
        .field("input_sha256", r.input_sha256)
        .field("calculator_provider", r.calculator_provider)
        .field("calculation_options", r.calculation_options)
        .field("base_calculation_reused", r.base_calculation_reused)
        .field("base_execution_mode", r.base_execution_mode)
        .field("base_decision_reason", r.base_decision_reason)
        .field("candidate_requested_mode", r.candidate_requested_mode)
        .field("candidate_execution_mode", r.candidate_execution_mode)
        .field("candidate_decision_reason", r.candidate_decision_reason)
        .field("edit_receipt", ReportReceipt{r.edit_receipt})
        .field("impact_coverage", r.impact_coverage)
        .field("direct_affected_count", r.direct_affected_count)
        .field("transitive_affected_count", r.transitive_affected_count)
        .field("conservative_affected_count", r.conservative_affected_count)
        .field("base_evaluated_count", r.base_evaluated_count)
        .field("candidate_evaluated_count", r.candidate_evaluated_count)
        .field("parsed_formula_count", r.parsed_formula_count)
        .field("function_iteration_count", r.function_iteration_count)
        .field("reference_cell_count", r.reference_cell_count)
        .field("preview_changed_count", r.preview_changed_count)
        .field("preview_removed_count", r.preview_removed_count)
        .field("introduced_issue_count", r.introduced_issue_count)
        .field("resolved_issue_count", r.resolved_issue_count)
        .field("changed_issue_count", r.changed_issue_count)
        .field("install_delta_count", r.install_delta_count)
        .field("installed_calculation_revision", r.installed_calculation_revision)
        .field("installed_calculation_fingerprint", r.installed_calculation_fingerprint)
        .field("installed_calculation_options", r.installed_calculation_options)
        .field("install_delta_basis_differs_from_preview_base",
               r.install_delta_basis_differs_from_preview_base)
        .field("install_delta_basis_reasons", r.install_delta_basis_reasons)
        .field("detail_counts", r.detail_counts)
        .close();
}

// Each alternative writes its kind and then its own keys. Optional members are written even when
// empty, so a preview_result without an earlier state still has previous_origin and
// previous_result, both null.
void write_json(std::string& out, const PreviewDetailItemDto& item) {
    using I = PreviewDetailItemDto;
    ObjectWriter object(out);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, I::Affected>) {
                object.field("kind", "affected").field("cell", v.cell).field("cause", v.cause);
            } else if constexpr (std::is_same_v<T, I::Evaluated>) {
                object.field("kind", "evaluated").field("cell", v.cell);
            } else if constexpr (std::is_same_v<T, I::PreviewResult>) {
                object.field("kind", "preview_result")
                    .field("cell", v.cell)
                    .field("previous_origin", v.previous_origin)
                    .field("previous_result", v.previous_result)
                    .field("result_origin", v.result_origin)
                    .field("result", v.result);
            } else if constexpr (std::is_same_v<T, I::PreviewIssue>) {
                object.field("kind", "preview_issue")
                    .field("cell", v.cell)
                    .field("change_kind", v.change_kind)
                    .field("previous", v.previous)
                    .field("current", v.current);
            } else {
                // InstallResult is reached by elimination. A new alternative with the same member
                // names would compile and be labelled install_result, so it needs a branch above
                // this one.
                object.field("kind", "install_result")
                    .field("cell", v.cell)
                    .field("origin", v.origin)
                    .field("result", v.result);
            }
        },
        item.item);
    object.close();
}

void PreviewChangesDto::serialize(std::string& out) const {
    ObjectWriter(out)
        .field("schema_version", schema_version)
        .field("preview_id", preview_id)
        .field("report", report)
        .close();
}

// The page keeps its shape when there is little to show: no items gives [] and an absent cursor
// gives null.
void PreviewPageDto::serialize(std::string& out) const {
    ObjectWriter(out)
        .field("schema_version", schema_version)
        .field("preview_id", preview_id)
        .field("section", section)
        .field("items", items)
        .field("next_cursor", next_cursor)
        .field("total_count", total_count)
        .close();
}

// The string comes second here, the reverse of write_json.
void serialize(const PreviewCommitDto& commit, std::string& out) {
    ObjectWriter(out)
        .field("schema_version", commit.schema_version)
        .field("edit", ReportReceipt{commit.edit})
        .field("calculation_delta", commit.calculation_delta)
        .field("base_fingerprint", commit.base_fingerprint)
        .field("result_fingerprint", commit.result_fingerprint)
        .close();
}

// The scope is a constant of this report, not a member. The text has two "limits" keys at
// different depths: one inside calculation_options, filled from the limit table, and one at the
// top level, filled from this record's own limits.
void TargetCalculationResultDto::serialize(std::string& out) const {
    ObjectWriter(out)
        .field("schema_version", schema_version)
        .field("scope", "targets")
        .field("semantic_revision", semantic_revision)
        .field("source_fingerprint", source_fingerprint)
        .field("input_sha256", input_sha256)
        .field("calculator_provider", calculator_provider)
        .field("calculation_options", calculation_options)
        .field("limits", limits)
        .field("cells", cells)
        .field("evaluated_count", evaluated_count)
        .field("parsed_formula_count", parsed_formula_count)
        .field("reused_count", reused_count)
        .close();
}

}  // namespace gridmint::interop
