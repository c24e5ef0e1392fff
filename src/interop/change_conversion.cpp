/*
 * Converts lists of requested workbook and table changes into edit operations, one per change and
 * in the same order. Each list gets one SheetDirectory, which every workbook change reads and
 * which added and renamed sheets update, so a later change can address a sheet by a name that an
 * earlier one introduced. The conversion of a change runs its checks in a fixed order and stops at
 * the first failure, which then ends the whole list. Checks that return a WorkbookModelError have
 * it turned into an InteropError before it leaves the conversion. Mixed lists take two passes:
 * workbook changes first, then table changes while the results are put back in item order.
 */
#include "interop/change_conversion.hpp"

#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "interop/convert.hpp"

namespace gridmint::interop {

namespace wb = workbook;
namespace unicode = base::unicode;
using Kind = wb::WorkbookModelErrorKind;
using Op = EditOperation;
namespace op = draft::batch::op;

namespace {

// The error kind is a template argument, and the returned std::unexpected converts to an
// std::expected of whatever value type the calling check has, so one helper serves all the checks
// below.
template <Kind K, class... Args>
std::unexpected<wb::WorkbookModelError> model_error(Args&&... args) {
    return std::unexpected(wb::WorkbookModelError::make<K>(std::forward<Args>(args)...));
}

// Bridges the two error types: the name and formula checks report model errors, while the
// converters return interop errors.
std::unexpected<InteropError> from_model(wb::WorkbookModelError error) {
    return std::unexpected(interop_error_from_model_error(std::move(error)));
}

// DEL (0x7f) is counted in as well, since the second range starts there and runs on through 0x9f.
bool is_c0_or_c1_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Gives the first scalar that satisfies the predicate, or none, which callers also use as a plain
// yes or no test.
template <class Predicate>
std::optional<char32_t> first_scalar(std::string_view text, Predicate&& matches) {
    std::optional<char32_t> found;
    // The walk is not stopped at a match. The test on `found` keeps later matches from replacing
    // the first, so the error built from the result names the earliest offending character.
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (!found && matches(c)) found = c;
    });
    return found;
}

// The position of the word in the array becomes the enumerator's value, so each word list must
// stay in the order of its enumeration, with values counting up from 0. "hidden", for example, is
// at index 1 and becomes the SheetVisibility whose value is 1. The comparison is exact, so
// "Hidden" is refused with the given message.
template <class Enum, std::size_t N>
std::expected<Enum, InteropError> parse_word(std::string_view word,
                                             const std::string_view (&words)[N],
                                             const char* refusal) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return static_cast<Enum>(i);
    return std::unexpected(change_invalid_error(refusal));
}

// Adding or moving a word in these lists changes which enumerator is produced, so the enumeration
// has to change along with it.
constexpr std::string_view visibility_words[] = {"visible", "hidden", "very_hidden"};
constexpr std::string_view calculation_mode_words[] = {"automatic", "automatic_except_data_tables",
                                                       "manual"};
constexpr std::string_view format_kind_words[] = {"general", "number",    "date",
                                                  "time",    "date_time", "duration"};
constexpr std::string_view date_system_words[] = {"excel_1900", "excel_1904"};

}  // namespace

// The shortcut compares the name exactly as given: "data" after "Data" goes through the fold and
// lookup again. Only successful lookups are remembered. Although const, the method writes the
// mutable cache, so one directory must not be used by several threads at once.
std::expected<std::uint32_t, InteropError> SheetDirectory::resolve(std::string_view name) const {
    if (last_id_ && name == last_name_) return *last_id_;
    auto found = find(lowercase_per_char(name));
    if (!found) return std::unexpected(sheet_not_found_error(name));
    last_name_.assign(name);
    last_id_ = *found;
    return *found;
}

// The workbook indexes its sheets by the same fold of their names (lower case per
// character), so a key finds its sheet there.
std::optional<std::uint32_t> SheetDirectory::find(const std::string& key) const {
    // The batch's own entries win over the workbook. An entry without an id means the name was
    // given up, and returning it here hides the sheet that the unchanged workbook still lists
    // under that name. After renaming "Data" to "Sales", "data" gives none and "sales" gives the
    // id.
    if (auto it = changed_.find(key); it != changed_.end()) return it->second;
    auto position = workbook_.sheet_index_by_name(key);
    if (!position) return std::nullopt;
    return workbook_.sheets()[*position].id().value();
}

// Takes the next id for the key. With a highest id of 7, two additions get 8 and 9; a workbook
// that reports no largest id starts at 1. An existing entry for the key would be overwritten, so
// the caller checks first that the name is free.
std::expected<std::uint32_t, InteropError> SheetDirectory::allocate(std::string key) {
    if (!highest_id_) highest_id_ = workbook_.largest_sheet_id().value_or(0);
    // Tested before the increment, which would otherwise wrap to 0. On this failure the
    // directory's names are left as they were.
    if (*highest_id_ == UINT32_MAX)
        return std::unexpected(interop_error(InteropCode::SheetIdExhausted));
    last_id_.reset();
    ++*highest_id_;
    changed_.insert_or_assign(std::move(key), *highest_id_);
    return *highest_id_;
}

// The old key is given up before the new one is set. When only the letter case changes, "data" to
// "Data", both keys are equal and the second assignment must win; in the reverse order the sheet
// would vanish from the directory.
void SheetDirectory::rename(const std::string& old_key, std::string new_key, std::uint32_t id) {
    // Without this, the old name, if it was the last one resolved, would still be answered from
    // the cache.
    last_id_.reset();
    changed_.insert_or_assign(old_key, std::nullopt);
    changed_.insert_or_assign(std::move(new_key), id);
}

// Without a colon the whole text serves as both ends, so "B2" becomes the range B2:B2. The text is
// split at the first colon, and everything after it has to parse as one address.
std::expected<wb::CellRange, InteropError> parse_cell_range(std::string_view text) {
    auto colon = text.find(':');
    std::string_view first = text.substr(0, colon);
    std::string_view last = colon == std::string_view::npos ? first : text.substr(colon + 1);
    auto start = wb::CellAddress::parse_a1(first);
    if (!start) return from_model(std::move(start.error()));
    auto end = wb::CellAddress::parse_a1(last);
    if (!end) return from_model(std::move(end.error()));
    auto range = wb::CellRange::create(*start, *end);
    if (!range) return from_model(std::move(range.error()));
    return *range;
}

std::expected<wb::SheetVisibility, InteropError> parse_sheet_visibility(std::string_view word) {
    return parse_word<wb::SheetVisibility>(word, visibility_words, "visibility is not recognized");
}

std::expected<wb::CalculationMode, InteropError> parse_calculation_mode(std::string_view word) {
    return parse_word<wb::CalculationMode>(word, calculation_mode_words,
                                           "calculation mode is not recognized");
}

std::expected<wb::NumberFormatKind, InteropError> parse_number_format_kind(std::string_view word) {
    return parse_word<wb::NumberFormatKind>(word, format_kind_words,
                                            "format_kind is not recognized");
}

// "=SUM(A1:A2)" gives "SUM(A1:A2)". A lone "=" and "=" followed only by white space both count as
// an empty formula.
std::expected<std::string, wb::WorkbookModelError> parse_user_formula(std::string_view text) {
    if (text.empty() || text.front() != '=')
        return model_error<Kind::UserFormulaMissingLeadingEquals>();
    std::string_view body = text.substr(1);
    if (!first_scalar(body, [](char32_t c) { return !unicode::is_white_space(c); }))
        return model_error<Kind::FormulaEmpty>();
    // An empty body has already been refused above, so front() has a character to read. "==A1"
    // ends here.
    if (body.front() == '=') return model_error<Kind::XlsxFormulaHasLeadingEquals>();
    return std::string(body);
}

std::expected<wb::ValidatedName, wb::WorkbookModelError> check_sheet_name(std::string name) {
    return wb::validate_sheet_name(std::move(name));
}

// The body is taken as already checked: the caller passes it through parse_user_formula first.
// Without a scope the sheet id stored is 0.
std::expected<op::SetDefinedName, wb::WorkbookModelError> check_defined_name(
    std::string name, std::optional<std::uint32_t> scope, std::string body, bool hidden) {
    if (name.empty()) return model_error<Kind::DefinedNameEmpty>();
    // The limit counts UTF-16 units, not characters or bytes: 255 units pass and 256 are refused.
    // A character beyond U+FFFF counts as two, so 128 of them are already too many.
    if (auto units = unicode::utf16_length(name); units >= 256)
        return model_error<Kind::DefinedNameTooLong>(units);
    if (auto control = first_scalar(name, is_c0_or_c1_control))
        return model_error<Kind::DefinedNameControlCharacter>(*control);
    // The key has to be made before the name is moved into the operation.
    std::string key = lowercase_per_char(name);
    return op::SetDefinedName{wb::DefinedName{std::move(name), std::move(key), std::move(body),
                                              scope.value_or(0), hidden}};
}

// The spill range must begin at the formula's own cell: for a formula in B2, B2:B5 is accepted and
// B1:B5 is refused.
std::expected<op::SetDynamicRangeFormula, wb::WorkbookModelError> build_dynamic_formula_operation(
    std::uint32_t sheet_id, wb::CellAddress address, std::string body, wb::CellRange spill) {
    if (spill.start() != address) return model_error<Kind::RangeStartAfterEnd>();
    return op::SetDynamicRangeFormula{sheet_id, address.row(), address.column(), std::move(body),
                                      spill};
}

// Stricter than the check for defined names, as it also refuses the ordinary space and other
// Unicode white space. The key is folded per character, as sheet keys are, and returned with the
// name.
std::expected<CheckedTableName, wb::WorkbookModelError> check_table_name(std::string name) {
    if (name.empty()) return model_error<Kind::TableNameEmpty>();
    if (auto units = unicode::utf16_length(name); units >= 256)
        return model_error<Kind::TableNameTooLong>(units);
    auto invalid = first_scalar(name, [](char32_t c) {
        return c <= 0x20 || (c >= 0x7f && c <= 0x9f) || unicode::is_white_space(c);
    });
    if (invalid) return model_error<Kind::TableNameInvalidCharacter>(*invalid);
    std::string key = lowercase_per_char(name);
    return CheckedTableName{std::move(name), std::move(key)};
}

// Inner spaces are fine, but a space at either end is refused; only U+0020 is tested there. The
// emptiness test must stay first, because front() and back() need a character.
std::expected<std::string, wb::WorkbookModelError> check_table_column_name(std::string name) {
    if (name.empty()) return model_error<Kind::TableColumnNameEmpty>();
    if (name.front() == ' ' || name.back() == ' ')
        return model_error<Kind::TableColumnNameSpaceBoundary>();
    if (auto units = unicode::utf16_length(name); units >= 256)
        return model_error<Kind::TableColumnNameTooLong>(units);
    auto invalid = first_scalar(name, [](char32_t c) {
        // These are the characters XML 1.0 permits. Tab, line feed and carriage return pass, while
        // the other characters below 0x20, the surrogates, U+FFFE and U+FFFF do not.
        bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                       (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
        return !allowed;
    });
    if (invalid) return model_error<Kind::TableColumnNameInvalidCharacter>(*invalid);
    return name;
}

namespace {

using Change = WorkbookChangeDto;

std::expected<wb::CellAddress, InteropError> address_of(std::string_view text) {
    auto address = wb::CellAddress::parse_a1(text);
    if (!address) return from_model(std::move(address.error()));
    return *address;
}

// The steps of one change kind, in their order; the first failure is the change's error.
struct ChangeConverter {
    // Held by reference, so that what one change adds or renames is seen by the next.
    SheetDirectory& directory;

    // The change is taken as a mutable reference and its value is moved out, so a change can be
    // converted only once.
    std::expected<Op, InteropError> operator()(Change::SetValue& change) {
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        GRIDMINT_TRY_BIND(address, address_of(change.address));
        GRIDMINT_TRY_BIND(value, writable_value_to_cell_value(std::move(change.value)));
        return op::SetValue{*sheet, address->row(), address->column(), std::move(*value)};
    }

    // The formula text is checked before the dynamic range, so if both are bad the formula's error
    // is reported. Without a range the result is a plain SetFormula.
    std::expected<Op, InteropError> operator()(Change::SetFormula& change) {
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        GRIDMINT_TRY_BIND(address, address_of(change.address));
        auto body = parse_user_formula(change.formula);
        if (!body) return from_model(std::move(body.error()));
        if (!change.dynamic_range)
            return op::SetFormula{*sheet, address->row(), address->column(), std::move(*body)};
        GRIDMINT_TRY_BIND(spill, parse_cell_range(*change.dynamic_range));
        auto dynamic = build_dynamic_formula_operation(*sheet, *address, std::move(*body), *spill);
        if (!dynamic) return from_model(std::move(dynamic.error()));
        return std::move(*dynamic);
    }

    std::expected<Op, InteropError> operator()(Change::ClearCell& change) {
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        GRIDMINT_TRY_BIND(address, address_of(change.address));
        return op::ClearCell{*sheet, address->row(), address->column()};
    }

    // The change's own words and values come before its sheet.
    std::expected<Op, InteropError> operator()(Change::SetNumberFormat& change) {
        GRIDMINT_TRY_BIND(kind, parse_number_format_kind(change.format_kind));
        // Whether a code is present decides which ids are valid: without one the id must be below
        // 164, with one it must be 164 or above and the code must not be empty. So 163 passes only
        // without a code, and 164 only with one.
        if (!change.code) {
            if (change.id >= 164)
                return from_model(
                    wb::WorkbookModelError::make<Kind::BuiltInNumberFormatId>(change.id));
        } else {
            if (change.id < 164)
                return from_model(
                    wb::WorkbookModelError::make<Kind::CustomNumberFormatId>(change.id));
            if (change.code->empty())
                return from_model(wb::WorkbookModelError::make<Kind::NumberFormatCodeEmpty>());
        }
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        GRIDMINT_TRY_BIND(address, address_of(change.address));
        return op::SetNumberFormat{*sheet, address->row(), address->column(),
                                   wb::NumberFormat{std::move(change.code), change.id, *kind}};
    }

    std::expected<Op, InteropError> operator()(Change::AddSheet& change) {
        auto name = check_sheet_name(std::move(change.name));
        if (!name) return from_model(std::move(name.error()));
        std::string key = lowercase_per_char(name->name);
        // This has to come before allocate, which would replace an existing entry for the key. A
        // name that an earlier change renamed away counts as free again.
        if (directory.contains(key))
            return std::unexpected(change_invalid_error("added sheet name is already present"));
        // The id serves only the directory, letting later changes resolve the new sheet; the
        // operation itself carries just the name and its folded form.
        GRIDMINT_TRY_BIND(id, directory.allocate(std::move(key)));
        return op::AddSheet{std::move(name->name), std::move(name->folded)};
    }

    std::expected<Op, InteropError> operator()(Change::RenameSheet& change) {
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        auto name = check_sheet_name(std::move(change.new_name));
        if (!name) return from_model(std::move(name.error()));
        std::string key = lowercase_per_char(name->name);
        // A sheet may keep its own key, so a rename that changes only the letter case, or nothing,
        // is accepted. Only another sheet holding the key is a conflict.
        if (auto holder = directory.find(key); holder && *holder != *sheet)
            return std::unexpected(change_invalid_error("renamed sheet name is already present"));
        directory.rename(lowercase_per_char(change.sheet), std::move(key), *sheet);
        return op::RenameSheet{*sheet, std::move(name->name), std::move(name->folded)};
    }

    std::expected<Op, InteropError> operator()(Change::SetSheetVisibility& change) {
        GRIDMINT_TRY_BIND(sheet, directory.resolve(change.sheet));
        GRIDMINT_TRY_BIND(visibility, parse_sheet_visibility(change.visibility));
        return op::SetSheetVisibility{*sheet, *visibility};
    }

    // Scope, then formula, then name.
    std::expected<Op, InteropError> operator()(Change::SetDefinedName& change) {
        std::optional<std::uint32_t> scope;
        if (change.scope_sheet) {
            GRIDMINT_TRY_BIND(sheet, directory.resolve(*change.scope_sheet));
            scope = *sheet;
        }
        auto body = parse_user_formula(change.formula);
        if (!body) return from_model(std::move(body.error()));
        auto operation =
            check_defined_name(std::move(change.name), scope, std::move(*body), change.hidden);
        if (!operation) return from_model(std::move(operation.error()));
        return std::move(*operation);
    }

    // The name is passed on unchecked and unfolded. As when setting a name, a missing scope
    // becomes 0, while a given scope must resolve to a sheet.
    std::expected<Op, InteropError> operator()(Change::RemoveDefinedName& change) {
        std::optional<std::uint32_t> scope;
        if (change.scope_sheet) {
            GRIDMINT_TRY_BIND(sheet, directory.resolve(*change.scope_sheet));
            scope = *sheet;
        }
        return op::RemoveDefinedName{std::move(change.name), scope.value_or(0)};
    }

    std::expected<Op, InteropError> operator()(Change::SetDateSystem& change) {
        GRIDMINT_TRY_BIND(
            system, parse_word<wb::DateSystem>(change.date_system, date_system_words,
                                               "date_system must be excel_1900 or excel_1904"));
        return op::SetDateSystem{*system};
    }

    // An absent mode stays absent in the hints instead of falling back to a default. The mode word
    // is the only part that can fail here; the other hints are passed on as given.
    std::expected<Op, InteropError> operator()(Change::SetCalculationHints& change) {
        std::optional<wb::CalculationMode> mode;
        if (change.mode) {
            GRIDMINT_TRY_BIND(parsed, parse_calculation_mode(*change.mode));
            mode = *parsed;
        }
        return op::SetCalculationHints{
            wb::CalculationHints{mode, change.calculation_id, change.full_calculation_on_load,
                                 change.force_full_calculation, change.iterative_calculation}};
    }
};

std::unexpected<InteropError> edit_cancelled() {
    return std::unexpected(interop_error(InteropCode::EditCancelled));
}

// The order of the loop matters, because each change is resolved against the directory as the
// earlier ones left it. A null token means the conversion cannot be cancelled. On a failure or a
// cancellation the operations made so far are dropped with the local vector.
std::expected<std::vector<Op>, InteropError> convert_changes(
    const wb::WorkbookModel& workbook, std::vector<Change> changes,
    const calculation::CancellationToken* token) {
    SheetDirectory directory(workbook);
    std::vector<Op> operations;
    operations.reserve(changes.size());
    ChangeConverter convert{directory};
    for (Change& change : changes) {
        if (token && token->is_cancelled()) return edit_cancelled();
        GRIDMINT_TRY_BIND(operation, std::visit(convert, change.change));
        operations.push_back(std::move(*operation));
    }
    return operations;
}

// Holds the place of a workbook change in the item order. It needs no index, because markers and
// converted operations follow the same sequence.
struct Marker {};
using Entry = std::variant<TableChangeV2Dto, Marker>;

// Table changes need neither the workbook nor the directory: the table is named by id, and only
// the form of the values is checked. The id is checked first, whatever the kind of change.
std::expected<Op, InteropError> convert_table_change(TableChangeV2Dto& item) {
    using T = TableChangeV2Dto;
    return std::visit(
        [](auto& change) -> std::expected<Op, InteropError> {
            using C = std::decay_t<decltype(change)>;
            auto table = wb::TableId::create(change.table_id);
            if (!table) return from_model(std::move(table.error()));
            if constexpr (std::is_same_v<C, T::RenameTable>) {
                auto name = check_table_name(std::move(change.new_display_name));
                if (!name) return from_model(std::move(name.error()));
                return op::RenameTable{table->value(), std::move(name->name), std::move(name->key)};
            } else if constexpr (std::is_same_v<C, T::RenameTableColumn>) {
                if (change.column_id == 0)
                    return from_model(wb::WorkbookModelError::make<Kind::TableColumnIdZero>());
                auto name = check_table_column_name(std::move(change.new_name));
                if (!name) return from_model(std::move(name.error()));
                return op::RenameTableColumn{table->value(), change.column_id, std::move(*name)};
            } else {
                // The remaining kind resizes the data rows. Both row numbers are validated before
                // they are compared; equal rows are accepted as a single data row, while 5 to 4 is
                // refused as reversed.
                auto first = wb::validate_row_number(change.first_data_row);
                if (!first) return from_model(std::move(first.error()));
                auto last = wb::validate_row_number(change.last_data_row);
                if (!last) return from_model(std::move(last.error()));
                if (*first > *last)
                    return from_model(
                        wb::WorkbookModelError::make<Kind::TableDataRowsReversed>(*first, *last));
                return op::ResizeTableRows{table->value(), *first, *last};
            }
        },
        item.change);
}

// For the items table A, sheet change B, table C, the entries become A, marker, C and only B goes
// to convert_changes; the second loop then yields the operations for A, B, C. If both A and B are
// invalid, B's error is returned, although A comes first in the list.
std::expected<std::vector<Op>, InteropError> convert_items(
    const wb::WorkbookModel& workbook, std::vector<WorkbookChangeV2Dto> items,
    const calculation::CancellationToken* token) {
    std::vector<Entry> entries;
    entries.reserve(items.size());
    std::vector<Change> workbook_changes;
    for (WorkbookChangeV2Dto& item : items) {
        if (token && token->is_cancelled()) return edit_cancelled();
        if (auto* change = std::get_if<Change>(&item.change)) {
            workbook_changes.push_back(std::move(*change));
            entries.emplace_back(Marker{});
        } else {
            entries.emplace_back(std::move(std::get<TableChangeV2Dto>(item.change)));
        }
    }
    GRIDMINT_TRY_BIND(converted, convert_changes(workbook, std::move(workbook_changes), token));

    std::vector<Op> operations;
    operations.reserve(entries.size());
    auto next_converted = converted->begin();
    for (Entry& entry : entries) {
        if (token && token->is_cancelled()) return edit_cancelled();
        if (std::holds_alternative<Marker>(entry)) {
            // convert_changes returns one operation for each change on success, and each change
            // left one marker, so running out here would mean that this pairing was broken by a
            // change to the code.
            if (next_converted == converted->end())
                throw std::logic_error("one converted v1 operation for each marker");
            // Moves out the current operation and steps to the one for the next marker.
            operations.push_back(std::move(*next_converted++));
            continue;
        }
        GRIDMINT_TRY_BIND(operation, convert_table_change(std::get<TableChangeV2Dto>(entry)));
        operations.push_back(std::move(*operation));
    }
    return operations;
}

}  // namespace

std::expected<std::vector<Op>, InteropError> convert_workbook_changes(
    const wb::WorkbookModel& workbook, std::vector<WorkbookChangeDto> changes) {
    return convert_changes(workbook, std::move(changes), nullptr);
}

// Differs from the form above only in passing the token, so an uncancelled run gives the same
// result.
std::expected<std::vector<Op>, InteropError> convert_workbook_changes_cancellable(
    const wb::WorkbookModel& workbook, std::vector<WorkbookChangeDto> changes,
    const calculation::CancellationToken& token) {
    return convert_changes(workbook, std::move(changes), &token);
}

std::expected<std::vector<Op>, InteropError> convert_edit_batch_v2(
    const wb::WorkbookModel& workbook, std::vector<WorkbookChangeV2Dto> items) {
    return convert_items(workbook, std::move(items), nullptr);
}

std::expected<std::vector<Op>, InteropError> convert_preview_batch(
    const wb::WorkbookModel& workbook, std::vector<WorkbookChangeV2Dto> items,
    const calculation::CancellationToken& token) {
    return convert_items(workbook, std::move(items), &token);
}

}  // namespace gridmint::interop
