/*
 * Answers the database functions: it picks the records of a headed rectangle that meet a criteria
 * rectangle and reduces one field of them to a single value. One template serves each operation
 * and runs in fixed order: database and headers, criteria range, field, criteria headers, criteria
 * cells, selection, aggregation; the first failure on that path is the result. Conditions within a
 * criteria row must all hold, while the rows are alternatives. A condition is either a parsed
 * criterion on a field or a formula, checked once when read and then evaluated for each record
 * tested against it, with its relative rows moved to that record. Selection uses column indexes
 * where they cover a single criteria row, else a scan.
 */
#include "calculation/functions/database.hpp"

#include <cmath>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/propagate.hpp"
#include "calculation/criteria.hpp"
#include "calculation/functions/arguments.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/indexed_lookup.hpp"
#include "calculation/functions/registry.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/reference_resolution.hpp"
#include "calculation/runtime/coercion.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
template <class T>
using Result = std::expected<T, Kind>;

// What a function makes of the selected records' field.
enum Operation : std::uint8_t {
    Average,
    // Counts numbers only, whereas CountA also counts texts, logicals and ordinary errors.
    Count,
    CountA,
    // The one operation that returns a cell's value itself and needs exactly one selected record.
    Get,
    Max,
    Min,
    Product,
    StdDev,
    StdDevP,
    Sum,
    Var,
    VarP,
};

// A condition computed by a formula of a criteria cell.
struct ComputedCriterion {
    // Kept as written for the first record; each evaluation works on a shifted copy.
    Expr formula;
    // The criteria cell that holds the formula; it becomes the sheet, row and column of the
    // evaluation frame.
    CellKey origin;
};

struct ValueCriterion {
    // A sheet column, not a position within the database.
    std::uint32_t column;
    criteria::Criterion criterion;
};

// A constant in a computed column: its criteria row selects no record.
struct NeverMet {};

using DatabaseCriterion = std::variant<ValueCriterion, ComputedCriterion, NeverMet>;

// Both corners are inclusive. For the database and the criteria alike, the first row holds the
// headers, so the rows below number last_row - first_row.
struct Rectangle {
    std::uint64_t sheet;
    std::uint32_t first_row, first_column, last_row, last_column;
};

Rectangle rectangle_of(const runtime::SheetArea& area) {
    return {area.sheet, area.range.start_row, area.range.start_column, area.range.end_row,
            area.range.end_column};
}

// The frame a computed criterion is evaluated in: its own cell as the origin, no local
// bindings, the call's counters and cancellation check.
EvaluationFrame criterion_frame(const EvaluationFrame& frame, const CellKey& origin) {
    EvaluationFrame fresh;
    fresh.counters = frame.counters;
    fresh.cancellation = frame.cancellation;
    fresh.sheet = origin.sheet;
    fresh.row = origin.row;
    fresh.column = origin.column;
    return fresh;
}

// Whether a header can name a column: a non-empty text, a number or a logical. Blanks,
// empty texts and error values name none.
bool names_a_column(const EvalValue& header) {
    return header.is_number() || header.is_logical() ||
           (header.is_text() && !header.as_text().empty());
}

// The position of the first database header equal to `key` (texts without regard to case,
// numbers and logicals by value; a repeated header is found at its first column); none
// without a match. Each comparison polls cancellation; one of two texts is charged both
// their lengths.
Result<std::optional<std::uint32_t>> header_position(const EvaluationContext& context,
                                                     const EvaluationFrame& frame,
                                                     const std::vector<EvalValue>& headers,
                                                     const EvalValue& key) {
    std::optional<std::uint32_t> found;
    // A key that names nothing is answered before any work is charged.
    if (!names_a_column(key)) return found;
    for (std::uint32_t i = 0; i < headers.size() && !found; ++i) {
        if (auto stop = poll_cancellation(frame)) return std::unexpected(*stop);
        const EvalValue& header = headers[i];
        // Values of different kinds are never equal here: the number 2020 does not find a header
        // holding the text "2020".
        if (header.kind() != key.kind()) continue;
        bool equal = false;
        if (key.is_text()) {
            if (!charge_function_iterations(frame.work(), context.options.limits,
                                            header.as_text().size() + key.as_text().size()))
                return std::unexpected(iteration_limit_error);
            equal = runtime::textcmp::eq_ignore_case(header.as_text(), key.as_text());
        } else {
            equal = key.is_number() ? header.as_number() == key.as_number()
                                    : header.as_logical() == key.as_logical();
        }
        if (equal) found = i;
    }
    return found;
}

// Checks a criterion formula and moves it from record to record. `validate` runs once when the
// criterion is read; `shift_relative_rows` runs on a copy for each evaluation and relies on that
// check. Both charge one iteration per node visited and answer Value for a node kind they do not
// list, so a new kind has to be added to both. The context, frame and database are held by
// reference and must outlive the walk.
class ComputedCriterionWalk {
public:
    ComputedCriterionWalk(const EvaluationContext& context, const EvaluationFrame& frame,
                          const Rectangle& database)
        : context_(context), frame_(frame), database_(database) {}

    // Returns none when the tree is acceptable. `inside_name` marks nodes reached through a
    // defined name, where relative references are refused because shifting does not descend into
    // definitions.
    std::optional<Kind> validate(const Expr& node, bool inside_name) {
        if (auto stop = charge_iteration(context_, frame_)) return stop;
        switch (node.kind()) {
            case ExprKind::NumberLiteral:
            case ExprKind::TextLiteral:
            case ExprKind::LogicalLiteral:
            case ExprKind::ErrorLiteral:
            case ExprKind::Omitted:
                return std::nullopt;
            case ExprKind::Unary:
                return validate(*node.as<expr::Unary>().operand, inside_name);
            case ExprKind::Parenthesized:
                return validate(*node.as<expr::Parenthesized>().inner, inside_name);
            case ExprKind::Binary: {
                const auto& binary = node.as<expr::Binary>();
                if (auto failed = validate(*binary.left, inside_name)) return failed;
                return validate(*binary.right, inside_name);
            }
            case ExprKind::Array:
                for (const auto& row : node.as<expr::Array>().rows)
                    for (const auto& element : row)
                        if (auto failed = validate(element, inside_name)) return failed;
                return std::nullopt;
            case ExprKind::Call: {
                const auto& call = node.as<expr::Call>();
                const FunctionDescriptor* descriptor = lookup_builtin_function(call.name);
                // Only built-in functions may be called, and not where a defined name in scope has
                // the same spelling.
                if (descriptor == nullptr || lookup_sheet_scoped_name(context_, frame_, call.name))
                    return Kind::Value;
                // A reference that a function produces during evaluation does not appear in the
                // tree, so its rows could be neither checked here nor shifted for each record.
                if (descriptor->reference_semantics.tag ==
                        ReferenceSemanticsTag::DynamicReference ||
                    descriptor->result_kind == ResultKind::ReturnsReference ||
                    descriptor->result_kind == ResultKind::IndexResult)
                    return Kind::Value;
                for (const auto& arg : call.args)
                    if (auto failed = validate(arg, inside_name)) return failed;
                return std::nullopt;
            }
            case ExprKind::Name: {
                auto hit = lookup_sheet_scoped_name(context_, frame_, node.as<expr::Name>().name);
                if (!hit || hit->definition == nullptr) return Kind::Value;
                // Only the names on the current path are held, so using one name twice side by
                // side is fine, while a name reached again from within its own definition is
                // refused.
                for (std::size_t entered : names_)
                    if (entered == hit->index) return Kind::Value;  // a cycle
                // Bounds the recursion through chains of names that each refer to the next.
                if (names_.size() >= context_.options.limits.max_formula_nesting_depth)
                    return Kind::Value;
                names_.push_back(hit->index);
                // The pop after this call must happen on failure too, so the result is kept and
                // returned afterwards.
                auto failed = validate(hit->definition->expr, true);
                names_.pop_back();
                return failed;
            }
            case ExprKind::Reference:
                return validate_reference(node.as<expr::Reference>(), inside_name);
            default:
                return Kind::Value;
        }
    }

    // Adds `offset` to every relative row of the tree's references, in place.
    std::optional<Kind> shift_relative_rows(Expr& node, std::uint32_t offset) {
        // Charged on each evaluation, so a large formula over many records uses up the iteration
        // limit in proportion to both.
        if (auto stop = charge_iteration(context_, frame_)) return stop;
        switch (node.kind()) {
            case ExprKind::NumberLiteral:
            case ExprKind::TextLiteral:
            case ExprKind::LogicalLiteral:
            case ExprKind::ErrorLiteral:
            case ExprKind::Omitted:
            // A name needs no shift: validation lets only absolute references through in its
            // definition.
            case ExprKind::Name:
                return std::nullopt;
            case ExprKind::Unary:
                return shift_relative_rows(*node.as<expr::Unary>().operand, offset);
            case ExprKind::Parenthesized:
                return shift_relative_rows(*node.as<expr::Parenthesized>().inner, offset);
            case ExprKind::Binary: {
                auto& binary = node.as<expr::Binary>();
                if (auto failed = shift_relative_rows(*binary.left, offset)) return failed;
                return shift_relative_rows(*binary.right, offset);
            }
            case ExprKind::Array:
                for (auto& row : node.as<expr::Array>().rows)
                    for (auto& element : row)
                        if (auto failed = shift_relative_rows(element, offset)) return failed;
                return std::nullopt;
            case ExprKind::Call:
                for (auto& arg : node.as<expr::Call>().args)
                    if (auto failed = shift_relative_rows(arg, offset)) return failed;
                return std::nullopt;
            case ExprKind::Reference: {
                // With offset 3 a relative row 2 becomes 5, while an absolute row stays. The sum
                // is formed in 64 bits so that it cannot wrap before it is compared with the last
                // sheet row.
                auto shift = [offset](CellRef& corner) -> std::optional<Kind> {
                    if (corner.row_absolute) return std::nullopt;
                    if (std::uint64_t{corner.row} + offset > kMaxRow) return Kind::Value;
                    corner.row += offset;
                    return std::nullopt;
                };
                auto& area = node.as<expr::Reference>().area;
                if (auto* cell = std::get_if<reference_area::Cell>(&area)) return shift(cell->cell);
                if (auto* block = std::get_if<reference_area::CellBlock>(&area)) {
                    // A failure at the second corner leaves the first one already moved, so a tree
                    // must not be used after an error.
                    if (auto failed = shift(block->first)) return failed;
                    return shift(block->last);
                }
                if (auto* rows = std::get_if<reference_area::Rows>(&area)) {
                    for (auto [row, absolute] : {std::pair{&rows->first, rows->first_absolute},
                                                 std::pair{&rows->last, rows->last_absolute}}) {
                        if (absolute) continue;
                        if (std::uint64_t{*row} + offset > kMaxRow) return Kind::Value;
                        *row += offset;
                    }
                }
                return std::nullopt;  // whole columns are unchanged
            }
            default:
                return Kind::Value;
        }
    }

private:
    std::optional<Kind> validate_reference(const expr::Reference& reference, bool inside_name) {
        // A reference without a sheet is resolved from the frame's sheet, which is that of the
        // criteria cell and not of the calling formula.
        auto span = reference_resolution::resolve_sheet_reference(*context_.workbook, frame_.sheet,
                                                                  reference);
        if (!span) return span.error();
        // A reference that spans several sheets is refused.
        if (span->sheets.first != span->sheets.last) return Kind::Value;
        const std::uint64_t sheet = span->sheets.first;
        // A corner passes if it is wholly absolute, or if it has a relative row that names the
        // first record within the database's columns. For a database in A1:C10, B2, $B2 and $E$2
        // pass; B3, E2 and B$2 do not. The row must be the first record's because shifting counts
        // from there.
        auto corner_valid = [&](const CellRef& corner) {
            if (corner.row_absolute && corner.column_absolute) return true;
            return !inside_name && !corner.row_absolute && corner.row == database_.first_row + 1 &&
                   sheet == database_.sheet && corner.column >= database_.first_column &&
                   corner.column <= database_.last_column;
        };
        const auto& area = reference.area;
        if (const auto* cell = std::get_if<reference_area::Cell>(&area))
            return corner_valid(cell->cell) ? std::nullopt : std::optional<Kind>(Kind::Value);
        // The corners are judged one by one, so B2:$C$10 is accepted; for the fourth record it
        // becomes B5:$C$10.
        if (const auto* block = std::get_if<reference_area::CellBlock>(&area))
            return corner_valid(block->first) && corner_valid(block->last)
                       ? std::nullopt
                       : std::optional<Kind>(Kind::Value);
        if (const auto* columns = std::get_if<reference_area::Columns>(&area))
            return columns->first_absolute && columns->last_absolute
                       ? std::nullopt
                       : std::optional<Kind>(Kind::Value);
        // Whole rows are the kind left after the tests above. `std::get` throws on any other, so a
        // further kind of area needs its own branch before this line.
        const auto& rows = std::get<reference_area::Rows>(area);
        return rows.first_absolute && rows.last_absolute ? std::nullopt
                                                         : std::optional<Kind>(Kind::Value);
    }

    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    const Rectangle& database_;
    std::vector<std::size_t> names_;  // the defined names being walked, outermost first
};

// Tests one record against a formula condition; offset 0 is the first record. The formula passed
// validation when it was read, and only its rows change here.
Result<bool> evaluate_computed_criterion(const EvaluationContext& context,
                                         const EvaluationFrame& frame,
                                         const ComputedCriterion& criterion,
                                         const Rectangle& database, std::uint32_t offset) {
    const EvaluationFrame fresh = criterion_frame(frame, criterion.origin);
    // Shifting works in place and adds to the rows it finds, so each record must start from a
    // fresh copy; otherwise offsets 1 and 2 would add up to 3.
    Expr shifted = criterion.formula;
    ComputedCriterionWalk walk(context, fresh, database);
    if (auto failed = walk.shift_relative_rows(shifted, offset)) return std::unexpected(*failed);
    const EvalValue value = evaluate_scalar(context, fresh, shifted).value;
    if (value.is_logical()) return value.as_logical();
    // A fatal error ends the whole function instead of merely leaving the record out.
    if (value.is_error() && is_fatal_error(value.as_error()))
        return std::unexpected(value.as_error());
    return false;  // a result that is no logical (an ordinary error too) meets no record
}

// What the aggregating members fold: counts, extremes, the product, a compensated sum and
// Welford's mean and sum of squared deviations.
struct Fold {
    std::uint64_t count = 0;
    // The starting values are neutral, so the first number replaces both extremes. They must not
    // reach the result: without any number the aggregation returns 0 instead.
    double max = -INFINITY, min = INFINITY, product = 1;
    // `compensation` gathers the rounding error lost from `sum`; the two are added together once,
    // at the end.
    double sum = 0, compensation = 0, mean = 0, squares = 0;
};

// The other operations skip the sum and the deviations, and with them the finiteness check made
// after each value.
bool uses_moments(Operation operation) {
    return operation == Average || operation == Sum || operation == StdDev ||
           operation == StdDevP || operation == Var || operation == VarP;
}

// Reduces the field over `selected`, which holds sheet rows rather than positions within the
// database. Cells are read in the order of that list, so the first error met is the one returned.
EvalValue aggregate_database_field(const EvaluationContext& context, const EvaluationFrame& frame,
                                   Operation operation, std::uint64_t sheet,
                                   std::optional<std::uint32_t> field,
                                   const std::vector<std::uint32_t>& selected) {
    // Only DCOUNT and DCOUNTA get here without a field, as `field_column` refuses its absence for
    // the others. The result is then the number of selected records, whatever their cells hold.
    if (!field) return EvalValue::number(static_cast<double>(selected.size()));
    // No record gives Value and several give Num. With exactly one, its cell is returned as it is,
    // be it a number, a text, a blank or an error.
    if (operation == Get) {
        if (selected.empty()) return error(Kind::Value);
        if (selected.size() > 1) return error(Kind::Num);
        auto value = fetch_cell(context, frame, {sheet, selected[0], *field});
        if (!value) return error(value.error());
        return *value;
    }
    Fold fold;
    for (std::uint32_t row : selected) {
        if (auto stop = charge_iteration(context, frame)) return error(*stop);
        auto value = fetch_cell(context, frame, {sheet, row, *field});
        if (!value) return error(value.error());
        // Inside this switch `continue` goes on to the next record; only a number breaks out and
        // reaches the fold below.
        switch (value->kind()) {
            case EvalValueKind::Blank:
                continue;
            case EvalValueKind::Text:
            case EvalValueKind::Logical:
                if (operation == CountA) ++fold.count;
                continue;
            case EvalValueKind::Error: {
                const Kind kind = value->as_error();
                // Tested before the counting cases, so a fatal error is returned even by the
                // operations that skip or count ordinary errors.
                if (is_fatal_error(kind)) return error(kind);
                if (operation == Count) continue;
                if (operation == CountA) {
                    ++fold.count;
                    continue;
                }
                return error(kind);
            }
            case EvalValueKind::Number:
                break;
        }
        const double v = value->as_number();
        ++fold.count;
        fold.max = std::max(fold.max, v);
        fold.min = std::min(fold.min, v);
        fold.product *= v;
        if (!uses_moments(operation)) continue;
        // Recovers what the addition rounds away, taking it from the larger operand. For 1e16, 1
        // and -1e16 the sum stays at 1e16 after the second value and the compensation becomes 1;
        // the third brings the sum to 0, and 0 + 1 gives 1. The compensation needs the old sum, so
        // the sum is replaced only afterwards.
        const double next = fold.sum + v;
        fold.compensation +=
            std::fabs(fold.sum) >= std::fabs(v) ? (fold.sum - next) + v : (v - next) + fold.sum;
        fold.sum = next;
        // The count must already include this value, and the second factor uses the updated mean.
        // For 2, 4 and 9 the mean goes 2, 3, 5 and the squares go 0, 0 + 2 * 1 = 2, 2 + 6 * 4 =
        // 26, which is 9 + 1 + 16.
        const double delta = v - fold.mean;
        fold.mean += delta / static_cast<double>(fold.count);
        fold.squares += delta * (v - fold.mean);
        // An overflow on the way ends in Num at once, even if later values would have brought the
        // total back into range.
        if (!std::isfinite(v) || !std::isfinite(fold.sum) || !std::isfinite(fold.compensation) ||
            !std::isfinite(fold.mean) || !std::isfinite(fold.squares))
            return error(Kind::Num);
    }
    const double n = static_cast<double>(fold.count);
    double result = 0;
    switch (operation) {
        case Count:
        case CountA:
            return EvalValue::number(n);
        case Average:
            if (fold.count == 0) return error(Kind::Div0);
            // Taken from the running mean, not from the sum divided by the count.
            result = fold.mean;
            break;
        case Max:
            // Without a number in the field the extremes and the product are 0, not the starting
            // values of the fold.
            result = fold.count == 0 ? 0 : fold.max;
            break;
        case Min:
            result = fold.count == 0 ? 0 : fold.min;
            break;
        case Product:
            result = fold.count == 0 ? 0 : fold.product;
            break;
        case Sum:
            result = fold.sum + fold.compensation;
            break;
        case StdDev:
        case Var:
            // The sample forms divide by n - 1 and so need two numbers: 2, 4 and 9 give 26 / 2 =
            // 13. The population forms divide by n and need one.
            if (fold.count < 2) return error(Kind::Div0);
            // Taking at least 0 keeps a sum of squares that rounding has pushed below zero out of
            // the square root.
            result = std::max(fold.squares, 0.0) / (n - 1);
            if (operation == StdDev) result = std::sqrt(result);
            break;
        // An operation added without its own case would land here and be computed as a population
        // variance.
        default:  // StdDevP, VarP
            if (fold.count == 0) return error(Kind::Div0);
            result = std::max(fold.squares, 0.0) / n;
            if (operation == StdDevP) result = std::sqrt(result);
            break;
    }
    // For the product this is the only overflow check: 1e200 * 1e200 is infinite and ends in Num.
    if (!std::isfinite(result)) return error(Kind::Num);
    return EvalValue::number(result);
}

// The field argument: a column of the database, or none when written empty (DCOUNT and
// DCOUNTA only). A number is a column position, truncated toward zero; a text names the
// first column whose header it equals.
Result<std::optional<std::uint32_t>> field_column(const EvaluationContext& context,
                                                  const EvaluationFrame& frame, Operation operation,
                                                  const std::optional<EvalValue>& given,
                                                  const Rectangle& database,
                                                  const std::vector<EvalValue>& headers) {
    // An omitted argument is not the same as a blank one: a blank value falls to the default case
    // below and gives Value for the counting functions too.
    if (!given) {
        if (operation == Count || operation == CountA) return std::optional<std::uint32_t>();
        return std::unexpected(Kind::Value);
    }
    const EvalValue& value = *given;
    switch (value.kind()) {
        case EvalValueKind::Number: {
            // For a database that starts at sheet column 3, 2.9 becomes 2 and names column 3 + 2 -
            // 1 = 4; 0.5 becomes 0 and is refused. The range is checked before the cast, because
            // converting a double that does not fit the integer is undefined.
            const double x = std::trunc(value.as_number());
            if (!std::isfinite(x) || x < 1 || x > static_cast<double>(headers.size()))
                return std::unexpected(Kind::Value);
            return database.first_column + static_cast<std::uint32_t>(x) - 1;
        }
        case EvalValueKind::Text: {
            if (value.as_text().empty()) return std::unexpected(Kind::Value);
            GRIDMINT_TRY_BIND(position, header_position(context, frame, headers, value));
            if (!*position) return std::unexpected(Kind::Value);
            return database.first_column + **position;
        }
        case EvalValueKind::Error:
            // A fatal error passes through unchanged; an ordinary error as the field becomes
            // Value.
            if (is_fatal_error(value.as_error())) return std::unexpected(value.as_error());
            return std::unexpected(Kind::Value);
        default:
            return std::unexpected(Kind::Value);
    }
}

bool blank_or_empty(const EvalValue& value) {
    return value.is_blank() || (value.is_text() && value.as_text().empty());
}

// The records one criteria row of conditions on the database's columns selects, from the
// indexes of those columns (the scan charges an iteration per record, then tests the
// conditions in order, each where those before it hold). None means "scan": a condition
// not answered by an index, or a limit the scan would meet part-way.
std::optional<Result<std::vector<std::uint32_t>>> indexed_selection(
    const EvaluationContext& context, const EvaluationFrame& frame, const Rectangle& database,
    const std::vector<DatabaseCriterion>& conditions) {
    // These pointers, like the criteria handed to the lookup below, refer into `conditions`, which
    // must stay unchanged meanwhile.
    std::vector<const ValueCriterion*> tests;
    tests.reserve(conditions.size());
    for (const DatabaseCriterion& condition : conditions) {
        const auto* by_value = std::get_if<ValueCriterion>(&condition);
        // One formula or one constant in a computed column sends the whole row of conditions to
        // the scan.
        if (by_value == nullptr) return std::nullopt;
        tests.push_back(by_value);
    }
    // A row without conditions selects every record, which the scan takes care of.
    if (tests.empty()) return std::nullopt;
    // The header row is not a record: rows 1 to 10 hold 9.
    const std::uint64_t records = database.last_row - database.first_row;
    auto column_of = [&](std::size_t k) {
        return runtime::SheetArea{
            database.sheet,
            {database.first_row + 1, tests[k]->column, database.last_row, tests[k]->column},
            false};
    };
    auto indexed = leading_indexed_criteria(
        context, frame, tests.size(), records, 1, column_of,
        [&](std::size_t k) -> const criteria::Criterion& { return tests[k]->criterion; });
    // An error is the function's result, unlike none, which asks for the scan.
    if (!indexed) return std::unexpected(indexed.error());
    // An index for only some of the conditions is not used here.
    if (indexed->size() != tests.size()) return std::nullopt;
    const CountersKept kept(frame);
    // Both the tests and the one iteration per record of the scan are charged. If either does not
    // fit, the counters go back to their former state, so that the scan charges from the start and
    // stops where the limit is met.
    if (!settle_criteria_scan(context, frame, *indexed, records) ||
        !charge_function_iterations(frame.work(), context.options.limits, records)) {
        kept.put_back();
        return std::nullopt;
    }
    std::vector<std::uint32_t> selected = positions_meeting_all(*indexed, records);
    // Positions count from 0 at the first record: with the headers in row 1, position 3 is sheet
    // row 5.
    for (std::uint32_t& position : selected) position += database.first_row + 1;
    return selected;
}

// The database, the field and the criteria; the field is read after both ranges are
// resolved and the database's headers are read.
template <Operation operation>
EvalValue database_function(ArgumentView& a) {
    const EvaluationContext& context = a.context();
    const EvaluationFrame& frame = a.frame();
    const std::span<const Expr> args = a.nodes();
    const auto& limits = context.options.limits;

    auto database_area = evaluate_reference(context, frame, args[0]);
    if (!database_area) return error(database_area.error());
    const Rectangle database = rectangle_of(*database_area);
    // A database of one row has headers but no records.
    if (database.last_row == database.first_row) return error(Kind::Value);
    // The difference is one less than the width, so `>=` refuses a width above the limit, before
    // memory for the headers is reserved.
    if (database.last_column - database.first_column >= limits.max_array_cells)
        return error(array_cells_error);

    // Headers of any kind; a fatal error among them is the result.
    std::vector<EvalValue> headers;
    headers.reserve(database.last_column - database.first_column + 1);
    for (std::uint32_t column = database.first_column; column <= database.last_column; ++column) {
        auto header = fetch_cell(context, frame, {database.sheet, database.first_row, column});
        if (!header) return error(header.error());
        // Ordinary errors are kept as headers to hold their column's place; no key can match them.
        if (header->is_error() && is_fatal_error(header->as_error())) return *header;
        headers.push_back(std::move(*header));
    }

    auto criteria_area = evaluate_reference(context, frame, args[2]);
    if (!criteria_area) return error(criteria_area.error());
    const Rectangle criteria_range = rectangle_of(*criteria_area);
    if (criteria_range.last_row == criteria_range.first_row) return error(Kind::Value);
    const std::uint32_t criteria_columns =
        criteria_range.last_column - criteria_range.first_column + 1;
    if (!array_fits(criteria_range.last_row - criteria_range.first_row + 1, criteria_columns,
                    limits))
        return error(array_cells_error);

    std::optional<EvalValue> field_value;
    // An omitted field leaves `field_value` empty, and `field_column` decides whether the
    // operation allows that.
    if (!args[1].is<expr::Omitted>()) {
        GRIDMINT_ARG(value, a.scalar(1));
        field_value = std::move(*value);
    }
    // Settled before the criteria cells are read, so an unusable field wins over an error in a
    // criterion.
    auto field = field_column(context, frame, operation, field_value, database, headers);
    if (!field) return error(field.error());

    // Criteria headers: a field's column, or none for a computed column.
    std::vector<std::optional<std::uint32_t>> criteria_fields;
    criteria_fields.reserve(criteria_columns);
    for (std::uint32_t column = criteria_range.first_column; column <= criteria_range.last_column;
         ++column) {
        auto header =
            fetch_cell(context, frame, {criteria_range.sheet, criteria_range.first_row, column});
        if (!header) return error(header.error());
        if (header->is_error() && is_fatal_error(header->as_error())) return *header;
        auto position = header_position(context, frame, headers, *header);
        if (!position) return error(position.error());
        // Two criteria columns with the same header map to the same field, so one criteria row can
        // set both a lower and an upper bound on it.
        std::optional<std::uint32_t> mapped;
        if (*position) mapped = database.first_column + **position;
        criteria_fields.push_back(mapped);
    }

    criteria::MatchingContext matching = matching_context(context, frame);
    std::vector<std::vector<DatabaseCriterion>> criteria_rows;
    criteria_rows.reserve(criteria_range.last_row - criteria_range.first_row);
    for (std::uint32_t row = criteria_range.first_row + 1; row <= criteria_range.last_row; ++row) {
        // Each criteria row gets an entry, even when none of its cells sets a condition; such an
        // empty entry selects every record.
        auto& conditions = criteria_rows.emplace_back();
        for (std::uint32_t i = 0; i < criteria_columns; ++i) {
            const CellKey key{criteria_range.sheet, row, criteria_range.first_column + i};
            auto value = fetch_cell(context, frame, key);
            if (!value) return error(value.error());
            if (criteria_fields[i]) {
                if (blank_or_empty(*value)) continue;
                auto criterion = criteria::Criterion::for_database(matching, *value);
                if (!criterion) return error(criterion.error());
                conditions.push_back(ValueCriterion{*criteria_fields[i], std::move(*criterion)});
                continue;
            }
            // This column has no matching database header. A cell that passes this test must have
            // a parsed formula, or the function ends in Value; other cells are treated as
            // constants below.
            if (cell_has_value(context, key)) {
                // The cell's own value matters only if it is a fatal error. Any other is ignored,
                // since the formula is evaluated anew for the records.
                if (value->is_error() && is_fatal_error(value->as_error())) return *value;
                const FormulaShape* formula = parsed_formula_of_cell(context, key);
                if (formula == nullptr) return error(Kind::Value);
                // The criterion's own tree: its rows are compared and shifted as written there.
                Expr own = shifted_expr(formula->expr, formula->shift_at(key.row, key.column));
                // The same kind of frame is used later for evaluation, so names and sheets resolve
                // alike in the check and in the test.
                const EvaluationFrame fresh = criterion_frame(frame, key);
                ComputedCriterionWalk walk(context, fresh, database);
                if (auto failed = walk.validate(own, false)) return error(*failed);
                conditions.push_back(ComputedCriterion{std::move(own), key});
                continue;
            }
            if (blank_or_empty(*value)) continue;
            if (value->is_error() && is_fatal_error(value->as_error())) return *value;
            conditions.push_back(NeverMet{});  // a constant in a computed column
        }
    }

    // Checked after the criteria are read, so an error among them comes before the limit on the
    // number of records.
    if (database.last_row - database.first_row > limits.max_array_cells)
        return error(array_cells_error);
    std::vector<std::uint32_t> selected;
    // The index route combines conditions that must all hold; several criteria rows are
    // alternatives and go to the scan.
    if (criteria_rows.size() == 1) {
        if (auto indexed = indexed_selection(context, frame, database, criteria_rows.front())) {
            if (!*indexed) return error(indexed->error());
            return aggregate_database_field(context, frame, operation, database.sheet, *field,
                                            **indexed);
        }
    }
    for (std::uint32_t row = database.first_row + 1; row <= database.last_row; ++row) {
        if (auto stop = charge_iteration(context, frame)) return error(*stop);
        bool chosen = false;
        // Stops at the first criteria row that holds, so a record meeting several rows is still
        // selected once.
        for (const auto& conditions : criteria_rows) {
            bool all = true;
            for (const auto& condition : conditions) {
                // The starting value stands for a constant in a computed column, which neither
                // branch below handles: the condition then fails and so does its criteria row.
                Result<bool> holds = false;
                if (const auto* by_value = std::get_if<ValueCriterion>(&condition)) {
                    auto cell = fetch_cell(context, frame, {database.sheet, row, by_value->column});
                    if (!cell) return error(cell.error());
                    holds = by_value->criterion.matches(matching, *cell);
                } else if (const auto* computed = std::get_if<ComputedCriterion>(&condition)) {
                    // The first record has offset 0, which leaves the formula as it was written.
                    holds = evaluate_computed_criterion(context, frame, *computed, database,
                                                        row - (database.first_row + 1));
                }
                // An error ends the function even if a later criteria row would have selected the
                // record.
                if (!holds) return error(holds.error());
                if (!*holds) {
                    all = false;
                    break;
                }
            }
            if (all) {
                chosen = true;
                break;
            }
        }
        if (chosen) selected.push_back(row);
    }
    return aggregate_database_field(context, frame, operation, database.sheet, *field, selected);
}

// The kernel resolves the first and third arguments as references itself and reads the field as a
// scalar.
constexpr Parameters database_parameters{reference(), scalar(), reference()};

// Omitted arguments are let through for the sake of the field, which DCOUNT and DCOUNTA may leave
// empty.
constexpr FunctionDescriptor database_row(std::string_view name, LazyKernel kernel) {
    return row(name, arity(3), database_parameters, lazy(kernel)).allows_omitted().tier(3);
}

// Each entry is its own instantiation of the template. A further function needs an enumerator, a
// row here and its case in the aggregation.
constexpr FunctionDescriptor family_rows[] = {
    database_row("DAVERAGE", database_function<Average>),
    database_row("DCOUNT", database_function<Count>),
    database_row("DCOUNTA", database_function<CountA>),
    database_row("DGET", database_function<Get>),
    database_row("DMAX", database_function<Max>),
    database_row("DMIN", database_function<Min>),
    database_row("DPRODUCT", database_function<Product>),
    database_row("DSTDEV", database_function<StdDev>),
    database_row("DSTDEVP", database_function<StdDevP>),
    database_row("DSUM", database_function<Sum>),
    database_row("DVAR", database_function<Var>),
    database_row("DVARP", database_function<VarP>),
};

}  // namespace

// The table is a constant with static lifetime, so the returned span stays valid for the whole
// run.
std::span<const FunctionDescriptor> database_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
