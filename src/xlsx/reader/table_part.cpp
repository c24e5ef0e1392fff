/*
 * Reads one table part in a single pass over its XML events and turns it into a workbook table.
 * Each event updates a shared TablePartState: elements are routed by depth, and those inside an
 * autoFilter or sortState go to the filter reader while its capture is open. Problems with the
 * table itself are recorded as an invalid reason and reading goes on, while broken XML and
 * exceeded limits end the read with an error. After the last event the state is validated and
 * built, so the result is a table, an empty optional with a diagnostic, or an error.
 */
#include "xlsx/reader/table_part.hpp"

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "workbook/names.hpp"
#include "xlsx/package/xml_pull_parser.hpp"
#include "xlsx/reader/table_filter.hpp"
#include "xlsx/reader/table_state.hpp"
#include "xlsx/reader/table_values.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>

namespace gridmint::xlsx::reader {

namespace {

using package::XmlEventKind;
using workbook::WorkbookModelError;
using workbook::WorkbookModelErrorKind;

constexpr std::string_view kNormalizedCode = "xlsx.table.normalized";
constexpr std::string_view kNormalizedMessage =
    "table metadata was normalized from its semantic children";
// Goes out as the detail of the normalized diagnostic; a wrong count alone does not cost the
// table.
constexpr std::string_view kColumnCountNote =
    "tableColumns count does not match the number of tableColumn children";
constexpr std::string_view kSortStateDroppedCode = "xlsx.table.sort_state_dropped";
constexpr std::string_view kSortStateDroppedMessage = "table sort state is invalid and was dropped";
constexpr std::string_view kOrderReason = "table children do not follow the OOXML sequence";
// Shared by begin_column_formula and finish_formula, so both report a repeated formula in the same
// words.
constexpr std::string_view kDuplicateFormula = "duplicate table column formula element";

// Clamps at the maximum instead of wrapping, so a huge running total still compares above its
// limit. Adding 5 to max - 1 gives max, because 5 is greater than the 1 that is left.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// Empty text counts as blank, since all_of is true for an empty range. The test covers the four
// XML white space characters and no other Unicode spaces.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Callers mark the table unmodelled on false, which makes finish_table hand the part's own bytes
// to the model along with what was read.
bool only_known_attributes(const AttributeList& attributes,
                           std::initializer_list<std::string_view> known) {
    for (const AttributeEntry& entry : attributes) {
        // An attribute with a namespace fails even when its local name is in the list, because the
        // list stands for unprefixed attributes.
        if (entry.namespace_uri) return false;
        if (std::find(known.begin(), known.end(), entry.local_name) == known.end()) return false;
    }
    return true;
}

// The order of the known children of a parent; 0 for names without one.
std::uint8_t order_of(std::string_view name, std::initializer_list<std::string_view> sequence) {
    // Positions start at 1 so that 0 stays free for names outside the sequence, which check_order
    // ignores.
    std::uint8_t position = 1;
    for (std::string_view entry : sequence) {
        if (entry == name) return position;
        ++position;
    }
    return 0;
}

// Keeps the highest position met so far among siblings. After autoFilter (1) and tableColumns (3),
// a sortState (2) is below 3 and makes the table invalid. Equal positions pass, so repeated
// elements have to be caught by the code that reads them.
void check_order(std::uint8_t order, std::uint8_t& highest, TablePartState& state) {
    if (order == 0) return;
    if (order < highest)
        record_invalid_table_reason(state, kOrderReason);
    else
        highest = order;
}

// Good for one read: finish_table moves the collected columns, filter and style out of the state.
// The reader keeps a view of the bytes and references to the formula total and the diagnostics, so
// the caller's objects must outlive it.
class TablePartReader {
public:
    // The formula total is taken by reference because the limit on it spans more than this part:
    // finish_formula adds to whatever the caller has counted already.
    TablePartReader(std::string_view bytes, std::string_view part_name,
                    const XlsxReadLimits& limits, std::uint32_t sheet_id,
                    std::uint64_t& formula_bytes_total, std::vector<ReadDiagnostic>& diagnostics)
        : bytes_(bytes),
          context_{std::string(part_name), 0, limits, XlsxReadErrorKind::InvalidXml},
          sheet_id_(sheet_id),
          formula_bytes_total_(formula_bytes_total),
          diagnostics_(diagnostics) {}

    // The state is complete only after the end of the document has been checked, so a fatal error
    // in the events returns before any table is built.
    TableReadOutcome read() {
        GRIDMINT_TRY(read_events());
        return finish_table();
    }

private:
    std::string_view source_id() const { return context_.source_id; }
    XlsxReadError fatal(XlsxReadErrorKind kind) const { return part_error(kind, source_id()); }
    // Filled by position, so the order must match the fields of FilterLimits: items first, then
    // text bytes.
    FilterLimits filter_limits() const {
        return {context_.limits.max_table_filter_items,
                context_.limits.max_table_filter_text_bytes};
    }

    // Pulls events until Eof, which is the one exit that can succeed; the other returns carry an
    // error. An invalid reason does not stop the loop, so the rest of the part is still checked
    // for broken XML and exceeded limits.
    std::expected<void, XlsxReadError> read_events() {
        package::XmlPullParser parser(bytes_, context_.parser_options());
        // Lives outside the loop because seen() has to reflect the events read so far, not just
        // the current one.
        MarkupCompatibility compatibility;
        bool first_event = true;
        for (;;) {
            auto event = compatibility.next(parser, context_);
            if (!event) return std::unexpected(std::move(event.error()));
            // The source's own XML is kept for a table read through markup compatibility:
            // the model holds only the branch that was read.
            if (compatibility.seen()) state_.unmodelled = true;
            // Cleared ahead of the switch so that any kind of event uses up the first place. An
            // XML declaration that follows even a comment or white space is then refused as
            // InvalidXml.
            const bool was_first = first_event;
            first_event = false;
            switch (event->kind) {
                case XmlEventKind::StartElement:
                case XmlEventKind::EmptyElement:
                    if (auto r = on_element(parser, *event); !r) return r;
                    break;
                case XmlEventKind::EndElement:
                    if (auto r = on_end(event->name); !r) return r;
                    break;
                case XmlEventKind::Text:
                case XmlEventKind::CData: {
                    GRIDMINT_TRY_BIND(text, decode_text(event->content, context_, scratch_));
                    if (auto r = read_table_text(*text, event->kind == XmlEventKind::Text); !r)
                        return r;
                    break;
                }
                // Passed on as not plain, so a reference outside the root element is an error even
                // if it resolves to a space.
                case XmlEventKind::Reference: {
                    GRIDMINT_TRY_BIND(text, resolve_entity_reference(event->name, context_,
                                                                     scratch_, event->offset));
                    if (auto r = read_table_text(*text, false); !r) return r;
                    break;
                }
                // A comment inside a formula does not end it: the text on both sides is appended
                // to the same pending formula.
                case XmlEventKind::Comment:
                    break;
                case XmlEventKind::ProcessingInstruction:
                    if (auto r = check_processing_instruction(*event, context_); !r) return r;
                    break;
                case XmlEventKind::Declaration:
                    if (!was_first) return std::unexpected(fatal(XlsxReadErrorKind::InvalidXml));
                    if (auto r = check_xml_declaration(parser, *event, context_); !r) return r;
                    break;
                case XmlEventKind::DocType:
                    return std::unexpected(fatal(XlsxReadErrorKind::ForbiddenXmlConstruct));
                case XmlEventKind::Eof:
                    return check_document_end(context_, state_.root_seen);
            }
        }
    }

    // Works out depth and namespace for a start or empty-element tag, then offers the element to
    // the open capture, to the filter reader and finally to read_table_element, in that order.
    std::expected<void, XlsxReadError> on_element(const package::XmlPullParser& parser,
                                                  const package::XmlEvent& event) {
        const bool is_start = event.kind == XmlEventKind::StartElement;
        std::uint64_t depth = 0;
        if (is_start) {
            if (auto r = context_.enter_start_element(); !r) return r;
            depth = context_.depth;
        } else {
            if (auto r = context_.check_empty_element(); !r) return r;
            // An empty-element tag does not enter the context, so its own depth is one more than
            // the current one. A tableColumn directly inside tableColumns (depth 2) gets depth 3
            // in either form.
            depth = context_.depth + 1;
        }
        const std::string_view local_name = split_qualified_name(event.name).local_name;
        // The attribute list is a member that is refilled for each element. TableElementStart
        // refers to it, so anything needed later must be copied out before the next element.
        if (auto r = read_element_attributes(parser, context_, attributes_); !r) return r;
        GRIDMINT_TRY_BIND(
            in_main, element_in_namespace(event.name, parser, kSpreadsheetMainNamespace, context_));
        GRIDMINT_TRY_BIND(
            in_strict,
            element_in_namespace(event.name, parser, kStrictSpreadsheetMainNamespace, context_));
        bool foreign = !*in_main;
        // The root settles whether the part is Strict or Transitional, so the comparison starts
        // below it. A Strict child in a Transitional table counts as foreign, and the reverse.
        if (depth > 1 && state_.root_flavour != RootFlavour::Unknown &&
            *in_strict != state_.root_strict())
            foreign = true;

        const TableElementStart element{local_name, depth, attributes_, foreign, is_start};
        // Comes before the routing below because autoFilter and sortState take part in the
        // sequence too, although read_table_element never sees the ones the filter reader takes.
        if (!foreign) check_table_child_order(element);
        if (state_.filter_sort_capture)
            return read_filter_sort_child(element, filter_limits(), state_, source_id());
        GRIDMINT_TRY_BIND(taken,
                          begin_filter_or_sort(element, filter_limits(), state_, source_id()));
        if (*taken) return {};
        return read_table_element(element, *in_strict);
    }

    // Handles the end of elements opened by a start tag. The context is left last, so
    // context_.depth is still the depth of the element that is ending and can be compared with the
    // depths stored when it began.
    std::expected<void, XlsxReadError> on_end(std::string_view qualified_name) {
        if (context_.depth == 0) return std::unexpected(fatal(XlsxReadErrorKind::InvalidXml));
        const std::string_view local_name = split_qualified_name(qualified_name).local_name;
        const std::uint64_t depth = context_.depth;
        if (state_.filter_sort_capture) {
            // Only the end at the capture's own depth stores and closes it; deeper ends are passed
            // on with the capture still open.
            if (depth == state_.filter_sort_capture->depth)
                finish_filter_or_sort(state_);
            else
                end_filter_sort_element(local_name, depth, state_);
        } else {
            if (state_.pending_formula && state_.pending_formula->depth == depth &&
                state_.pending_formula->local_name == local_name) {
                if (auto r = finish_formula(); !r) return r;
            }
            // Columns written as empty-element tags never set current_column, so this closes just
            // those that could have children.
            if (state_.current_column != ColumnState::None &&
                state_.current_column_depth == depth && local_name == "tableColumn") {
                state_.current_column = ColumnState::None;
                state_.column_child_order = 0;
            }
            if (state_.in_table_columns && depth == 2 && local_name == "tableColumns")
                state_.in_table_columns = false;
        }
        context_.leave_element();
        return {};
    }

    // Called for elements that are not foreign. The children of the table and the children of the
    // current column are two separate sequences with a counter each. In a column, totalsRowFormula
    // (2) followed by calculatedColumnFormula (1) makes the table invalid.
    void check_table_child_order(const TableElementStart& element) {
        if (element.depth == 2) {
            check_order(order_of(element.local_name, {"autoFilter", "sortState", "tableColumns",
                                                      "tableStyleInfo", "extLst"}),
                        state_.top_order, state_);
        } else if (state_.current_column != ColumnState::None &&
                   element.depth == state_.current_column_depth + 1) {
            check_order(order_of(element.local_name, {"calculatedColumnFormula", "totalsRowFormula",
                                                      "xmlColumnPr", "extLst"}),
                        state_.column_child_order, state_);
        }
    }

    // Chooses by depth and by what is open: table at 1, tableColumns and tableStyleInfo at 2,
    // tableColumn at 3, its formulas at 4. Elements it does not recognise mark the table
    // unmodelled instead of invalid.
    std::expected<void, XlsxReadError> read_table_element(const TableElementStart& element,
                                                          bool strict) {
        const std::string_view name = element.local_name;
        if (element.depth == 1) {
            // A second element at depth 1 is malformed XML and so fatal, whereas a single root of
            // the wrong kind merely invalidates the table.
            if (state_.root_seen) return std::unexpected(fatal(XlsxReadErrorKind::InvalidXml));
            // Set even for a wrong root, since the check at the end of the document asks whether
            // there was a root, not whether it was a table.
            state_.root_seen = true;
            if (name != "table" || element.foreign) {
                record_invalid_table_reason(state_, "root element is not a table");
                return {};
            }
            state_.root_flavour = strict ? RootFlavour::Strict : RootFlavour::Transitional;
            return read_table_attributes(element.attributes);
        }
        if (element.foreign) {
            state_.unmodelled = true;
        } else if (element.depth == 2) {
            if (name == "tableColumns")
                read_table_columns(element);
            else if (name == "tableStyleInfo")
                read_table_style_info(element);
            else
                state_.unmodelled = true;
        } else if (state_.in_table_columns && element.depth == 3) {
            if (name == "tableColumn") return read_table_column(element);
            state_.unmodelled = true;
        } else if (state_.current_column != ColumnState::None &&
                   element.depth == state_.current_column_depth + 1) {
            if (name == "calculatedColumnFormula" || name == "totalsRowFormula")
                begin_column_formula(element);
            else
                state_.unmodelled = true;
        } else if (state_.current_column != ColumnState::None &&
                   element.depth > state_.current_column_depth + 1) {
            // Markup nested inside a child of a column, such as an element within a formula. Its
            // text counts towards the formula's size but does not become part of the formula.
            state_.unmodelled = true;
        }
        // Anything else lies below an element that already marked the table.
        return {};
    }

    // Measures bytes, not characters, and passes a missing attribute. Callers run it before
    // copying the name, and going over the limit is fatal instead of dropping the table.
    std::expected<void, XlsxReadError> check_name_bytes(const AttributeList& attributes,
                                                        std::string_view name) {
        auto value = find_attribute(attributes, name);
        if (value && value->size() > context_.limits.max_table_name_bytes)
            return std::unexpected(fatal(XlsxReadErrorKind::TableNameTooLarge));
        return {};
    }

    // Reads on after a bad attribute, recording a reason for it; just an oversized name stops the
    // read. A missing displayName is not recorded here but found in finish_table.
    std::expected<void, XlsxReadError> read_table_attributes(const AttributeList& a) {
        auto id_text = find_attribute(a, "id");
        // Missing, unparsable and zero ids are treated alike, and in each case state_.id is left
        // untouched.
        auto id = id_text ? parse_unsigned32(*id_text) : std::nullopt;
        if (!id || *id == 0)
            record_invalid_table_reason(state_, "missing or invalid table id");
        else
            state_.id = *id;
        if (auto r = check_name_bytes(a, "name"); !r) return r;
        if (auto name = find_attribute(a, "name")) state_.name = std::string(*name);
        if (auto r = check_name_bytes(a, "displayName"); !r) return r;
        if (auto display = find_attribute(a, "displayName"))
            state_.display_name = std::string(*display);
        if (auto ref = find_attribute(a, "ref")) {
            state_.range = parse_table_range(*ref);
            if (!state_.range) record_invalid_table_reason(state_, "invalid ref attribute");
        } else {
            record_invalid_table_reason(state_, "missing ref attribute");
        }
        // An absent headerRowCount or totalsRowCount keeps the value the state started with; a
        // present one that does not parse invalidates the table.
        if (auto header = find_attribute(a, "headerRowCount")) {
            auto value = parse_unsigned32(*header);
            if (value)
                state_.header_row_count = *value;
            else
                record_invalid_table_reason(state_, "invalid header or totals row count");
        }
        if (auto totals = find_attribute(a, "totalsRowCount")) {
            auto value = parse_unsigned32(*totals);
            if (value)
                state_.totals_row_count = *value;
            else
                record_invalid_table_reason(state_, "invalid header or totals row count");
        }
        if (auto type = find_attribute(a, "tableType")) {
            auto value = parse_token<workbook::TableType>(*type, workbook::table_type_names);
            if (value)
                state_.table_type = *value;
            else
                record_invalid_table_reason(state_, "invalid tableType token");
        }
        // The fallback is true here, while the flags of tableStyleInfo and the array flag of a
        // formula fall back to false.
        state_.totals_row_shown =
            parse_table_boolean(find_attribute(a, "totalsRowShown"), true, state_);
        if (!only_known_attributes(a, {"id", "name", "displayName", "ref", "headerRowCount",
                                       "totalsRowCount", "tableType", "totalsRowShown"}))
            state_.unmodelled = true;
        return {};
    }

    // Keeps the declared count for finish_table, which compares it with the tableColumn elements
    // actually met.
    void read_table_columns(const TableElementStart& element) {
        if (!only_known_attributes(element.attributes, {"count"})) state_.unmodelled = true;
        // A repeat invalidates the table and leaves the first count in place. Its columns are
        // still walked, so the column and name limits apply to them as well.
        if (state_.table_columns_seen) {
            record_invalid_table_reason(state_, "duplicate tableColumns element");
        } else {
            state_.table_columns_seen = true;
            if (auto count = find_attribute(element.attributes, "count")) {
                state_.declared_column_count = parse_unsigned32(*count);
                if (!state_.declared_column_count)
                    record_invalid_table_reason(state_, "invalid tableColumns count");
            }
        }
        // An empty-element tag brings no end event to on_end, so setting the flag for one would
        // leave it on and later elements at depth 3 would be taken for children of tableColumns.
        if (element.is_start) state_.in_table_columns = true;
    }

    // Applies the fatal limits first, so they hold even when the table is already invalid. The
    // column is stored only after its id, name and totals function have passed, which means
    // state_.columns can be shorter than column_element_count.
    std::expected<void, XlsxReadError> read_table_column(const TableElementStart& element) {
        const AttributeList& a = element.attributes;
        if (element.is_start) state_.column_child_order = 0;
        state_.column_element_count = saturating_add(state_.column_element_count, 1);
        if (state_.column_element_count > context_.limits.max_table_columns)
            return std::unexpected(fatal(XlsxReadErrorKind::TooManyTableColumns));
        if (auto r = check_name_bytes(a, "name"); !r) return r;
        if (!only_known_attributes(a, {"id", "name", "totalsRowLabel", "totalsRowFunction"}))
            state_.unmodelled = true;

        // Leaves the column out of the model but still tracks it when it has content, so that its
        // formulas are found and their bytes counted. An empty-element tag has no content to
        // track.
        auto skip = [&] {
            if (element.is_start) {
                state_.current_column = ColumnState::Skipped;
                state_.current_column_depth = element.depth;
            }
            return std::expected<void, XlsxReadError>{};
        };
        // Once the table is invalid it will be dropped, so no further columns are collected.
        if (state_.invalid_reason) return skip();
        auto id_text = find_attribute(a, "id");
        auto id = id_text ? parse_unsigned32(*id_text) : std::nullopt;
        if (!id) {
            record_invalid_table_reason(state_, "missing or invalid tableColumn id");
            return skip();
        }
        auto name = find_attribute(a, "name");
        if (!name) {
            record_invalid_table_reason(state_, "missing tableColumn name");
            return skip();
        }
        workbook::TableColumn column;
        if (auto label = find_attribute(a, "totalsRowLabel"))
            column.totals_row_label = std::make_shared<const std::string>(*label);
        // The token "none" is treated like a missing attribute and leaves the function unset; an
        // unknown token invalidates the table.
        if (auto function = find_attribute(a, "totalsRowFunction");
            function && *function != "none") {
            column.totals_row_function = parse_totals_row_function(*function);
            if (!column.totals_row_function) {
                record_invalid_table_reason(state_, "unknown totalsRowFunction token");
                return skip();
            }
        }
        if (auto refused = check_model_column(*id, *name)) {
            record_invalid_table_reason(state_, refused->text());
            return skip();
        }
        column.id = *id;
        column.name = std::string(*name);
        state_.columns.push_back(std::move(column));
        if (element.is_start) {
            state_.current_column = ColumnState::Valid;
            state_.current_column_depth = element.depth;
            // Formulas find their column by index because the vector may reallocate as it grows.
            // With three columns stored, the last one is index 2.
            state_.current_column_index = state_.columns.size() - 1;
        }
        return {};
    }

    // What the model refuses of a column read from a part: id 0, an empty name, a name of
    // 256 or more UTF-16 code units.
    static std::optional<WorkbookModelError> check_model_column(std::uint32_t id,
                                                                std::string_view name) {
        if (id == 0) return WorkbookModelError::make<WorkbookModelErrorKind::TableColumnIdZero>();
        if (name.empty())
            return WorkbookModelError::make<WorkbookModelErrorKind::TableColumnNameEmpty>();
        // Characters outside the Basic Multilingual Plane take two units each: 255 ASCII letters
        // pass, while 128 emoji of one code point each make 256 units and are refused.
        const std::uint64_t units = base::unicode::utf16_length(name);
        if (units >= 256)
            return WorkbookModelError::make<WorkbookModelErrorKind::TableColumnNameTooLong>(units);
        return std::nullopt;
    }

    // Opens a pending formula whose text read_table_text gathers and finish_formula stores at the
    // end tag.
    void begin_column_formula(const TableElementStart& element) {
        if (state_.pending_formula) {
            record_invalid_table_reason(state_, kDuplicateFormula);
            return;
        }
        if (!only_known_attributes(element.attributes, {"array"})) state_.unmodelled = true;
        const bool array =
            parse_table_boolean(find_attribute(element.attributes, "array"), false, state_);
        // An empty-element tag has no end event that would finish it, so the empty formula is
        // refused right here.
        if (!element.is_start) {
            record_invalid_table_reason(
                state_, WorkbookModelError::make<WorkbookModelErrorKind::FormulaEmpty>().text());
            return;
        }
        PendingFormula formula;
        // The owner is kept along with the index because a skipped column does not update
        // current_column_index, which may still point at an earlier valid column.
        formula.owner = state_.current_column;
        formula.column_index = state_.current_column_index;
        formula.totals_row = element.local_name == "totalsRowFormula";
        formula.array = array;
        formula.depth = element.depth;
        // Copied because the element holds just a view, and on_end compares the name several
        // events later.
        formula.local_name = std::string(element.local_name);
        state_.pending_formula = std::move(formula);
    }

    // Needs a pending formula. It is moved out and cleared first, so none stays open whichever way
    // the method returns.
    std::expected<void, XlsxReadError> finish_formula() {
        PendingFormula formula = std::move(*state_.pending_formula);
        state_.pending_formula.reset();
        // Counted before the owner is looked at, so formulas of skipped columns use up the shared
        // total too.
        formula_bytes_total_ = saturating_add(formula_bytes_total_, formula.byte_count);
        if (formula_bytes_total_ > context_.limits.max_total_formula_bytes)
            return std::unexpected(fatal(XlsxReadErrorKind::TotalFormulaBytesTooLarge));
        // Must come before the index is used, since the index of a formula from a skipped column
        // means nothing.
        if (formula.owner != ColumnState::Valid) return {};
        auto text = workbook::validate_xlsx_formula_text(std::move(formula.text));
        if (!text) {
            record_invalid_table_reason(state_, text.error().text());
            return {};
        }
        if (formula.column_index >= state_.columns.size()) {
            record_invalid_table_reason(state_, "missing or invalid tableColumn id");
            return {};
        }
        workbook::TableColumn& column = state_.columns[formula.column_index];
        auto& slot =
            formula.totals_row ? column.totals_row_formula : column.calculated_column_formula;
        // Catches the same formula element twice in one column, which check_order lets through
        // because equal positions are in order.
        if (slot) {
            record_invalid_table_reason(state_, kDuplicateFormula);
            return {};
        }
        slot = workbook::TableFormula{std::move(*text), formula.array};
        return {};
    }

    // The first element wins: a second one invalidates the table and is not read.
    void read_table_style_info(const TableElementStart& element) {
        if (state_.style_info_seen) {
            record_invalid_table_reason(state_, "duplicate tableStyleInfo element");
            return;
        }
        state_.style_info_seen = true;
        const AttributeList& a = element.attributes;
        // A start tag may enclose content the model has no place for, so it marks the table
        // unmodelled even if nothing follows before the end tag.
        if (element.is_start ||
            !only_known_attributes(a, {"name", "showFirstColumn", "showLastColumn",
                                       "showRowStripes", "showColumnStripes"}))
            state_.unmodelled = true;
        workbook::TableStyleInfo info;
        if (auto name = find_attribute(a, "name"))
            info.name = std::make_shared<const std::string>(*name);
        info.show_first_column =
            parse_table_boolean(find_attribute(a, "showFirstColumn"), false, state_);
        info.show_last_column =
            parse_table_boolean(find_attribute(a, "showLastColumn"), false, state_);
        info.show_row_stripes =
            parse_table_boolean(find_attribute(a, "showRowStripes"), false, state_);
        info.show_column_stripes =
            parse_table_boolean(find_attribute(a, "showColumnStripes"), false, state_);
        state_.style_info = std::move(info);
    }

    // `plain` is true for character data, false for CDATA sections and references.
    std::expected<void, XlsxReadError> read_table_text(std::string_view text, bool plain) {
        // Outside the root element XML allows literal white space but no other character data, so
        // CDATA and references are refused there even when blank.
        if (context_.depth == 0) {
            if (plain && is_blank(text)) return {};
            return std::unexpected(fatal(XlsxReadErrorKind::InvalidXml));
        }
        PendingFormula* formula = state_.pending_formula ? &*state_.pending_formula : nullptr;
        // Covers the formula element and anything nested in it; text inside an open filter or sort
        // capture is left out.
        if (formula && !state_.filter_sort_capture && context_.depth >= formula->depth) {
            // The size is checked before the text is appended, so the buffer never grows past the
            // limit. For a formula at depth 4, "A1" directly inside it and "xy" in a child at
            // depth 5 count as 4 bytes, but the stored text is "A1".
            formula->byte_count = saturating_add(formula->byte_count, text.size());
            if (formula->byte_count > context_.limits.max_formula_bytes)
                return std::unexpected(fatal(XlsxReadErrorKind::FormulaTooLarge));
            if (context_.depth == formula->depth) formula->text.append(text);
            return {};
        }
        // Stray text anywhere else does no harm to the table but would be lost in the model, so
        // the table is marked unmodelled.
        if (!is_blank(text)) state_.unmodelled = true;
        return {};
    }

    std::expected<void, XlsxReadError> push(std::string_view code, std::string_view message,
                                            std::string_view detail) {
        return push_table_diagnostic(diagnostics_, code, message, detail, sheet_id_, source_id());
    }

    // Reports why the table is left out and yields an empty optional, so the caller can tell a
    // dropped table from a failed read. If the diagnostic cannot be added, that error is returned
    // instead.
    TableReadOutcome dropped(std::string_view detail) {
        GRIDMINT_TRY(report_invalid_table(diagnostics_, detail, sheet_id_, source_id()));
        return std::nullopt;
    }

    // Checks what can be judged only with the whole part read, then builds the model. Each refusal
    // goes through dropped(), so a table is not left out without a diagnostic.
    TableReadOutcome finish_table() {
        // Compares with the elements met, not the columns stored: count="3" with two tableColumn
        // children adds the note. An absent count is not a mismatch.
        if (state_.declared_column_count &&
            *state_.declared_column_count != state_.column_element_count)
            state_.normalization_notes.push_back(kColumnCountNote);
        // Comes before the notes are pushed, so a table already known to be invalid is not also
        // reported as normalized.
        if (state_.invalid_reason) return dropped(*state_.invalid_reason);
        for (std::string_view note : state_.normalization_notes)
            GRIDMINT_TRY(push(kNormalizedCode, kNormalizedMessage, note));
        if (state_.id == 0) return dropped("missing or invalid table id");
        // The first place where a missing displayName is noticed, as reading the attributes
        // records no reason for it.
        if (!state_.display_name) return dropped("missing displayName attribute");
        if (!state_.range) return dropped("missing ref attribute");

        auto display_name = workbook::validate_table_display_name(*state_.display_name);
        if (!display_name) return dropped(display_name.error().text());
        // A missing name falls back to the display name. A name that is present but refused drops
        // the table; it does not fall back.
        auto name = workbook::validate_table_display_name(state_.name ? *state_.name
                                                                      : *state_.display_name);
        if (!name) return dropped(name.error().text());
        auto id = workbook::TableId::create(state_.id);
        if (!id) return dropped(id.error().text());
        // Consumes the names and the columns, so state_.columns must not be used after this call.
        auto table = workbook::validate_table_layout(
            *id, std::move(*name), std::move(*display_name), *state_.range, state_.header_row_count,
            state_.totals_row_count, std::move(state_.columns));
        if (!table) return dropped(table.error().text());
        std::optional<std::string_view> preserved;
        // Passes the whole part, not just the markup that was not understood. A fully modelled
        // table passes nothing.
        if (state_.unmodelled) preserved = bytes_;
        // A sort state only records how the table was last sorted: one that does not fit
        // the table is dropped, not the table with it (whose references formulas use).
        const bool sorted =
            state_.sort_state || (state_.auto_filter && state_.auto_filter->sort_state);
        std::optional<workbook::Table> unsorted;
        std::optional<workbook::AutoFilter> unsorted_filter;
        // Copied beforehand because the first build moves the table and the filter away. The copy
        // of the filter loses its sort state but keeps its other contents, and without a sort
        // state no copies are made.
        if (sorted) {
            unsorted = *table;
            unsorted_filter = state_.auto_filter;
            if (unsorted_filter) unsorted_filter->sort_state.reset();
        }
        // Taken before state_.style_info is moved into the first build, so that the second attempt
        // has the same style.
        const std::optional<workbook::TableStyleInfo> style_info = state_.style_info;
        auto built = workbook::build_table_model(
            std::move(*table), state_.table_type, state_.totals_row_shown,
            std::move(state_.auto_filter), std::move(state_.sort_state),
            std::move(state_.style_info), preserved);
        // Tries again without the sort states. Success shows that they were what the model
        // refused, so the table is kept and the first error becomes the detail of the diagnostic.
        if (!built && sorted) {
            auto kept = workbook::build_table_model(
                std::move(*unsorted), state_.table_type, state_.totals_row_shown,
                std::move(unsorted_filter), std::nullopt, style_info, preserved);
            if (kept) {
                GRIDMINT_TRY(
                    push(kSortStateDroppedCode, kSortStateDroppedMessage, built.error().text()));
                return std::optional<workbook::Table>(std::move(*kept));
            }
        }
        // Reached with a failure when there was no sort state to blame or the second attempt
        // failed too; the reason given is that of the first build.
        if (!built) return dropped(built.error().text());
        return std::optional<workbook::Table>(std::move(*built));
    }

    // Also the source of the preserved XML, so it is needed until the model has been built and not
    // just while parsing.
    std::string_view bytes_;
    PartReadContext context_;
    std::uint32_t sheet_id_;
    std::uint64_t& formula_bytes_total_;
    std::vector<ReadDiagnostic>& diagnostics_;
    TablePartState state_;
    AttributeList attributes_;
    // Working buffer for decoding text and references; each result is used up before the next
    // event is read.
    std::string scratch_;
};

}  // namespace

// The total is read and raised in place, so passing the same variable for several parts makes them
// share one limit on formula bytes. It keeps what was added even if this table is dropped.
TableReadOutcome read_table_part(std::string_view bytes, std::string_view part_name,
                                 const XlsxReadLimits& limits, std::uint32_t sheet_id,
                                 std::uint64_t& formula_bytes_total,
                                 std::vector<ReadDiagnostic>& diagnostics) {
    return TablePartReader(bytes, part_name, limits, sheet_id, formula_bytes_total, diagnostics)
        .read();
}

// Puts a table diagnostic at its part and sheet, with the detail combined into the message.
std::expected<void, XlsxReadError> push_table_diagnostic(
    std::vector<ReadDiagnostic>& diagnostics, std::string_view code, std::string_view message,
    std::string_view detail, std::uint32_t sheet_id, std::string_view source_id) {
    DiagnosticLocation location{std::string(source_id), std::nullopt, std::nullopt};
    // A sheet id the model refuses leaves the location without a sheet; the diagnostic is still
    // pushed.
    if (auto id = workbook::SheetId::create(sheet_id)) location.sheet_id = *id;
    return push_diagnostic(diagnostics, std::move(location), code,
                           diagnostic_message(message, detail), XlsxReadErrorKind::InvalidXml);
}

// Gives dropped tables one fixed code and message, so that just the detail differs from case to
// case.
std::expected<void, XlsxReadError> report_invalid_table(std::vector<ReadDiagnostic>& diagnostics,
                                                        std::string_view detail,
                                                        std::uint32_t sheet_id,
                                                        std::string_view source_id) {
    return push_table_diagnostic(diagnostics, kTableInvalidCode, kTableInvalidMessage, detail,
                                 sheet_id, source_id);
}

}  // namespace gridmint::xlsx::reader
