/*
 * Reads the workbook part in one pass over its XML events and collects the sheets, the 1904 date
 * flag, the calculation hints and the defined names. Elements are handled by depth and parent
 * name; a defined name stays pending from its start to its end so that text events can add to its
 * formula. Names are checked and tied to their sheets only at the end of the input, when the sheet
 * list is complete. The first error ends the read and no partial result is returned.
 */
#include "xlsx/reader/workbook_part.hpp"

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "workbook/names.hpp"
#include "workbook/table.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <optional>
#include <set>

namespace gridmint::xlsx::reader {

using package::XmlEventKind;
using workbook::WorkbookModelError;
using Kind = XlsxReadErrorKind;

namespace {

// A defined name as written, before its checks. `local_sheet_id` is a zero-based position in the
// sheet list, not a sheet id, and `depth` is the level of the start tag, used to recognise the
// matching end.
struct RawDefinedName {
    std::string name;
    std::optional<std::uint64_t> local_sheet_id;
    std::string text;
    bool hidden = false;
    std::uint64_t depth = 0;
};

// The seen flags refuse a second element of the same kind. `stack` holds the local names of the
// open elements with the root at index 0; empty elements are never pushed. At most one name is
// pending, and it moves to `completed` when its element ends.
struct WorkbookXmlState {
    bool root_seen = false, workbook_pr_seen = false, sheets_seen = false, calc_pr_seen = false,
         defined_names_seen = false;
    std::vector<std::string> stack;
    WorkbookXml result;
    std::set<std::string, std::less<>> relationship_ids;
    std::optional<RawDefinedName> pending;
    std::vector<RawDefinedName> completed;
};

// The first attribute `id` in the transitional relationships namespace, else in the
// strict one.
std::optional<std::string_view> relationship_id_attribute(const AttributeList& attributes) {
    // The namespaces form the outer loop, so a strict id that comes first in the element still
    // loses to a transitional one.
    for (std::string_view uri : {kRelationshipsNamespace, kStrictRelationshipsNamespace})
        for (const AttributeEntry& entry : attributes)
            if (entry.namespace_uri && *entry.namespace_uri == uri && entry.local_name == "id")
                return entry.value;
    return std::nullopt;
}

// Has three outcomes: an absent attribute succeeds with an empty optional, so the caller picks the
// default; readable text gives its value; anything else is an error of the given kind with the
// text as detail.
std::expected<std::optional<bool>, XlsxReadError> optional_boolean(const AttributeList& attributes,
                                                                   std::string_view name,
                                                                   const PartReadContext& context,
                                                                   Kind kind) {
    auto text = find_attribute(attributes, name);
    if (!text) return std::optional<bool>{};
    auto value = parse_xml_boolean(*text);
    if (!value) return std::unexpected(context.error(kind).with_detail(*text));
    return value;
}

// Callers also use this for an attribute that is present but empty.
XlsxReadError missing(const PartReadContext& context, Kind kind, std::string_view name) {
    return context.error(kind).with_detail("missing attribute " + std::string(name));
}

std::expected<void, XlsxReadError> read_sheet(const AttributeList& attributes,
                                              const PartReadContext& context,
                                              WorkbookXmlState& state) {
    // Tested before the entry is built, so with a limit of 3 the third sheet is stored and the
    // fourth fails.
    if (state.result.sheets.size() >= context.limits.max_sheets)
        return std::unexpected(context.error(Kind::TooManySheets));
    auto name = find_attribute(attributes, "name");
    if (!name || name->empty())
        return std::unexpected(missing(context, Kind::InvalidWorkbook, "name"));
    auto id_text = find_attribute(attributes, "sheetId");
    if (!id_text || id_text->empty())
        return std::unexpected(missing(context, Kind::InvalidWorkbook, "sheetId"));
    auto relationship_id = relationship_id_attribute(attributes);
    if (!relationship_id || relationship_id->empty())
        return std::unexpected(missing(context, Kind::InvalidWorkbook, "relationship id"));
    auto id = parse_u32(*id_text);
    if (!id) return std::unexpected(context.error().with_cause(id.error()));
    // Zero has to stay free: complete() uses scope 0 for a defined name that belongs to no sheet.
    if (*id == 0)
        return std::unexpected(context.error().with_cause(
            WorkbookModelError::make<WorkbookModelError::Kind::SheetIdZero>()));
    auto validated = workbook::validate_sheet_name(std::string(*name));
    if (!validated) return std::unexpected(context.error().with_cause(validated.error()));
    // The entry keeps both the validated name and its folded form, and owns a copy of the
    // relationship id. Visible stands when there is no state attribute.
    SheetEntry entry{std::move(validated->name), std::move(validated->folded), *id,
                     std::string(*relationship_id), workbook::SheetVisibility::Visible};
    if (auto state_text = find_attribute(attributes, "state")) {
        if (*state_text == "visible")
            entry.visibility = workbook::SheetVisibility::Visible;
        else if (*state_text == "hidden")
            entry.visibility = workbook::SheetVisibility::Hidden;
        else if (*state_text == "veryHidden")
            entry.visibility = workbook::SheetVisibility::VeryHidden;
        else
            return std::unexpected(context.error().with_detail(*state_text));
    }
    // The insert both tests and records the id, so two sheets cannot share one relationship. It
    // reads the entry and therefore has to come before the move below.
    if (!state.relationship_ids.insert(entry.relationship_id).second)
        return std::unexpected(context.error().with_detail(
            "multiple sheets reference the same worksheet relationship"));
    state.result.sheets.push_back(std::move(entry));
    return {};
}

// Fills a local set of hints and stores it only once every attribute has been read. Absent
// attributes leave the mode and the calculation id as the model initialises them, while an unknown
// mode or unreadable id is an error.
std::expected<void, XlsxReadError> read_calculation_hints(const AttributeList& attributes,
                                                          const PartReadContext& context,
                                                          WorkbookXmlState& state) {
    workbook::CalculationHints hints;
    if (auto mode = find_attribute(attributes, "calcMode")) {
        if (*mode == "auto")
            hints.mode = workbook::CalculationMode::Automatic;
        else if (*mode == "autoNoTable")
            hints.mode = workbook::CalculationMode::AutomaticExceptTables;
        else if (*mode == "manual")
            hints.mode = workbook::CalculationMode::Manual;
        else
            return std::unexpected(context.error().with_detail(*mode));
    }
    if (auto id_text = find_attribute(attributes, "calcId")) {
        auto id = parse_u32(*id_text);
        if (!id) return std::unexpected(context.error().with_cause(id.error()));
        hints.calculation_id = *id;
    }
    // Pairs an attribute name with the member it fills, so the three optional flags share one loop
    // and one error path.
    struct Flag {
        std::string_view name;
        std::optional<bool> workbook::CalculationHints::*field;
    };
    for (const Flag& flag :
         {Flag{"fullCalcOnLoad", &workbook::CalculationHints::full_calculation_on_load},
          Flag{"forceFullCalc", &workbook::CalculationHints::force_full_calculation},
          Flag{"iterate", &workbook::CalculationHints::iterative_calculation}}) {
        GRIDMINT_TRY_BIND(value,
                          optional_boolean(attributes, flag.name, context, Kind::InvalidWorkbook));
        // An absent flag is stored as an empty optional, which keeps it distinct from an explicit
        // false.
        hints.*flag.field = *value;
    }
    state.result.calculation_hints = hints;
    return {};
}

// Opens a pending name from its attributes; the formula arrives later through text events. The
// name and index are checked only for presence and number form here, the rest waits for
// complete().
std::expected<void, XlsxReadError> start_defined_name(const AttributeList& attributes,
                                                      std::uint64_t depth,
                                                      const PartReadContext& context,
                                                      WorkbookXmlState& state) {
    // Counting finished names is enough: names open only at depth 3, so the previous one has
    // closed by the time another starts.
    if (state.completed.size() >= context.limits.max_defined_names)
        return std::unexpected(context.error(Kind::TooManyDefinedNames));
    auto name = find_attribute(attributes, "name");
    if (!name || name->empty())
        return std::unexpected(missing(context, Kind::InvalidDefinedName, "name"));
    RawDefinedName raw{std::string(*name), std::nullopt, {}, false, depth};
    if (auto local = find_attribute(attributes, "localSheetId")) {
        auto index = parse_u64(*local);
        if (!index)
            return std::unexpected(
                context.error(Kind::InvalidDefinedName).with_cause(index.error()));
        // The range check waits because the order of the sections is not enforced, and the names
        // may come before the sheets they refer to.
        raw.local_sheet_id = *index;
    }
    GRIDMINT_TRY_BIND(hidden,
                      optional_boolean(attributes, "hidden", context, Kind::InvalidDefinedName));
    raw.hidden = hidden->value_or(false);
    state.pending = std::move(raw);
    return {};
}

// The checks of a defined name's name the model makes of every defined name.
std::expected<void, WorkbookModelError> check_defined_name(std::string_view name) {
    using MK = WorkbookModelError::Kind;
    if (name.empty()) return std::unexpected(WorkbookModelError::make<MK::DefinedNameEmpty>());
    // The length is counted in UTF-16 units, so a character beyond the basic plane counts twice:
    // 128 of them make 256 units and are refused.
    const std::uint64_t units = base::unicode::utf16_length(name);
    if (units > 255)
        return std::unexpected(WorkbookModelError::make<MK::DefinedNameTooLong>(units));
    // Goes by decoded scalars and not by bytes, because UTF-8 continuation bytes overlap the
    // control range: U+00C0 is C3 80, and its second byte alone would look like a control
    // character.
    for (std::size_t offset = 0; offset < name.size();) {
        auto decoded = base::unicode::decode_utf8(name, offset);
        if (!decoded) break;
        const char32_t c = decoded->scalar;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return std::unexpected(WorkbookModelError::make<MK::DefinedNameControlCharacter>(c));
        offset += decoded->length;
    }
    return {};
}

// Runs once at the end of the input. It requires a root, no element left open and at least one
// sheet, then turns each raw name into a model name in document order. It moves strings out of the
// state, which must not be used afterwards.
std::expected<WorkbookXml, XlsxReadError> complete(const PartReadContext& context,
                                                   WorkbookXmlState& state) {
    if (!state.root_seen || context.depth != 0) return std::unexpected(context.error());
    if (state.result.sheets.empty()) return std::unexpected(context.error());
    for (RawDefinedName& raw : state.completed) {
        std::uint32_t scope = 0;
        if (raw.local_sheet_id) {
            // Positions start at zero, so three sheets allow 0 to 2. The scope is then the id of
            // that sheet: with sheet ids 5 and 9, a local id of 1 gives scope 9.
            if (*raw.local_sheet_id >= state.result.sheets.size())
                return std::unexpected(context.error(Kind::InvalidDefinedName));
            scope = state.result.sheets[*raw.local_sheet_id].sheet_id;
        }
        // The text is complete only now, since references and CDATA can split a formula over
        // several events. An empty definedName element arrives here with empty text and is judged
        // by the same validation.
        auto formula = workbook::validate_xlsx_formula_text(std::move(raw.text));
        if (!formula)
            return std::unexpected(
                context.error(Kind::InvalidDefinedName).with_cause(formula.error()));
        if (auto checked = check_defined_name(raw.name); !checked)
            return std::unexpected(
                context.error(Kind::InvalidDefinedName).with_cause(checked.error()));
        // The folded key has to be made before the next statement moves the name away.
        std::string folded = workbook::fold_name_key(raw.name).into_string();
        state.result.defined_names.push_back(workbook::DefinedName{
            std::move(raw.name), std::move(folded), std::move(*formula), scope, raw.hidden});
    }
    return std::move(state.result);
}

}  // namespace

std::expected<WorkbookXml, XlsxReadError> read_workbook_xml(std::string_view bytes,
                                                            std::string_view part_name,
                                                            const XlsxReadLimits& limits) {
    PartReadContext context{std::string(part_name), 0, limits, Kind::InvalidWorkbook};
    package::XmlPullParser parser(bytes, context.parser_options());
    MarkupCompatibility compatibility;
    AttributeList attributes;
    WorkbookXmlState state;
    std::string scratch;

    // `depth` is the level of the element itself, with the root at 1. Attributes are read for
    // every element, so an error in them ends the read even where the element is otherwise
    // ignored.
    auto element = [&](const package::XmlEvent& event, std::uint64_t depth,
                       bool empty) -> std::expected<void, XlsxReadError> {
        if (auto read = read_element_attributes(parser, context, attributes); !read) return read;
        GRIDMINT_TRY_BIND(
            in_main, element_in_namespace(event.name, parser, kSpreadsheetMainNamespace, context));
        const std::string_view local = split_qualified_name(event.name).local_name;
        if (depth == 1) {
            // An empty root element passes here but fails in complete(), as it brings no sheets.
            if (!*in_main || local != "workbook" || state.root_seen)
                return std::unexpected(context.error());
            state.root_seen = true;
            return {};
        }
        // Elements of other namespaces are passed over without an error below the root.
        if (!*in_main) return {};
        if (depth == 2) {
            if (local == "workbookPr") {
                if (state.workbook_pr_seen) return std::unexpected(context.error());
                state.workbook_pr_seen = true;
                GRIDMINT_TRY_BIND(date1904, optional_boolean(attributes, "date1904", context,
                                                             Kind::InvalidWorkbook));
                state.result.date1904 = date1904->value_or(false);
            } else if (local == "sheets") {
                if (state.sheets_seen) return std::unexpected(context.error());
                state.sheets_seen = true;
            } else if (local == "calcPr") {
                if (state.calc_pr_seen) return std::unexpected(context.error());
                state.calc_pr_seen = true;
                return read_calculation_hints(attributes, context, state);
            } else if (local == "definedNames") {
                // A repeated section is refused like the others, but under the defined-name error
                // kind.
                if (state.defined_names_seen)
                    return std::unexpected(context.error(Kind::InvalidDefinedName));
                state.defined_names_seen = true;
            }
            return {};
        }
        // The element is not on the stack yet, so index 1 is its parent at depth 2. The size test
        // guards that index.
        if (depth == 3 && state.stack.size() >= 2) {
            const std::string& parent = state.stack[1];
            if (parent == "sheets" && local == "sheet")
                return read_sheet(attributes, context, state);
            if (parent == "definedNames" && local == "definedName") {
                if (auto started = start_defined_name(attributes, depth, context, state); !started)
                    return started;
                // An empty element brings no end event to close the name, so it is finished at
                // once.
                if (empty) {
                    state.completed.push_back(std::move(*state.pending));
                    state.pending.reset();
                }
            }
        }
        return {};
    };

    // The limit applies to the whole formula gathered so far, not to one piece: `A1&amp;B1`
    // arrives as "A1", "&" and "B1", and all three count. Text outside a defined name is dropped.
    auto append_text = [&](std::string_view text) -> std::expected<void, XlsxReadError> {
        if (!state.pending) return {};
        if (state.pending->text.size() + text.size() > limits.max_formula_bytes)
            return std::unexpected(context.error(Kind::FormulaTooLarge));
        state.pending->text.append(text);
        return {};
    };

    for (;;) {
        auto event = compatibility.next(parser, context);
        if (!event) return std::unexpected(std::move(event.error()));
        switch (event->kind) {
            case XmlEventKind::StartElement:
                // The depth is raised first, so the handler sees the element's own level. The push
                // comes last, so the stack holds only ancestors while the handler runs.
                GRIDMINT_TRY(context.enter_start_element());
                GRIDMINT_TRY(element(*event, context.depth, false));
                state.stack.emplace_back(split_qualified_name(event->name).local_name);
                break;
            case XmlEventKind::EmptyElement:
                GRIDMINT_TRY(context.check_empty_element());
                // The context depth does not change for an empty element, hence the added one.
                GRIDMINT_TRY(element(*event, context.depth + 1, true));
                break;
            case XmlEventKind::EndElement: {
                if (context.depth == 0) return std::unexpected(context.error());
                // Taken before the context leaves the element, because the pending name stored the
                // level of its start tag: a name opened at 3 must be compared with 3, not 2.
                const std::uint64_t depth = context.depth;
                context.leave_element();
                if (state.pending && state.pending->depth == depth &&
                    split_qualified_name(event->name).local_name == "definedName") {
                    state.completed.push_back(std::move(*state.pending));
                    state.pending.reset();
                }
                if (!state.stack.empty()) state.stack.pop_back();
                break;
            }
            case XmlEventKind::Text:
            case XmlEventKind::CData: {
                // Text outside a defined name is skipped before it is decoded.
                if (!state.pending) break;
                GRIDMINT_TRY_BIND(text, decode_text(event->content, context, scratch));
                GRIDMINT_TRY(append_text(*text));
                break;
            }
            case XmlEventKind::Reference: {
                // Resolved even when no name is pending, so a reference that cannot be resolved
                // ends the read wherever it stands.
                GRIDMINT_TRY_BIND(
                    text, resolve_entity_reference(event->name, context, scratch, event->offset));
                GRIDMINT_TRY(append_text(*text));
                break;
            }
            case XmlEventKind::DocType:
                return std::unexpected(context.error(Kind::ForbiddenXmlConstruct));
            case XmlEventKind::Eof:
                // The only way out of the loop with a result; an event error or a document type
                // declaration leaves with an error.
                return complete(context, state);
            default:
                break;
        }
    }
}

}  // namespace gridmint::xlsx::reader
