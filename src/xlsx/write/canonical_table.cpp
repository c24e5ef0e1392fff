/*
 * Turns one table of the workbook model into the XML of its table part, and a sheet's tables into
 * the relationships that point at those parts. write_canonical_tables first lets check_table
 * refuse what the output has no place for, then drives a TableXml, whose methods append to one
 * shared string in document order. The element writers rely on that check: they leave out
 * differential format ids without a word, so they must not run on an unchecked table. A failure
 * while escaping text travels up through the results, and the half-built string is dropped with
 * the writer.
 */
#include "xlsx/write/canonical_table.hpp"

#include <charconv>
#include <variant>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "xlsx/write/xml_escape.hpp"

namespace gridmint::xlsx::write {

namespace {

using namespace workbook;

XlsxWriteError preservation(std::string_view detail) {
    return XlsxWriteError(XlsxWriteErrorKind::UnsupportedPreservation).with_detail(detail);
}

// "TableStyleLight1".."21", "TableStyleMedium1".."28", "TableStyleDark1".."11".
bool is_builtin_table_style(std::string_view name) {
    // A prefix and the highest number in use for it; numbering starts at 1 in each family.
    struct Family {
        std::string_view prefix;
        unsigned last;
    };
    for (Family family : {Family{"TableStyleLight", 21}, Family{"TableStyleMedium", 28},
                          Family{"TableStyleDark", 11}}) {
        // No prefix here begins another one, so once a prefix matches, the digits alone decide and
        // the function returns without trying the next family.
        if (!name.starts_with(family.prefix)) continue;
        std::string_view digits = name.substr(family.prefix.size());
        // Two digits at most keep the value below 100, so it cannot overflow. A leading zero is
        // refused because the name has to match exactly: "TableStyleLight21" passes, while
        // "TableStyleLight22", "TableStyleLight01" and a bare "TableStyleLight" do not.
        if (digits.empty() || digits.size() > 2 || digits.front() == '0') return false;
        unsigned value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        return value >= 1 && value <= family.last;
    }
    return false;
}

// Tells whether a sort condition refers to a differential format. An absent sort state has none.
bool has_differential_format(const std::optional<SortState>& sort) {
    if (!sort) return false;
    for (const SortCondition& condition : sort->conditions)
        if (condition.dxf_id) return true;
    return false;
}

// Gatekeeper for the writer: each refusal stands for something that would be lost or left dangling
// in the output. Causes are tested in a fixed order, so a table with several problems reports the
// first one.
WriteResult<void> check_table(const Table& table) {
    if (table.unmodeled_source)
        return std::unexpected(preservation(
            "canonical table serialization cannot preserve unmodeled source metadata"));
    if (table.table_type != TableType::Worksheet)
        return std::unexpected(preservation(
            "canonical table serialization cannot synthesize query or XML table dependencies"));
    bool names_valid = !table.name.text.empty() && !table.display_name.text.empty() &&
                       check_table_name_characters(table.name.text) &&
                       check_table_name_characters(table.display_name.text);
    // Column names are measured in UTF-16 code units, not bytes or code points: a character
    // outside the basic plane counts as 2, so 128 of them make 256 and are refused.
    for (const TableColumn& column : table.columns)
        if (base::unicode::utf16_length(column.name) > 255) names_valid = false;
    if (!names_valid)
        return std::unexpected(preservation(
            "canonical table serialization requires OOXML-valid table and column names"));
    // Differential formats can hide in three places: the table's own sort state, the sort state
    // nested in the filter, and a colour filter. The styles part is written with an empty dxfs
    // list, so an id from any of them would point at nothing.
    bool differential = has_differential_format(table.sort_state);
    if (table.auto_filter) {
        differential = differential || has_differential_format(table.auto_filter->sort_state);
        for (const FilterColumn& column : table.auto_filter->filter_columns) {
            if (!column.criteria) continue;
            if (const auto* color = std::get_if<ColorFilter>(&*column.criteria);
                color && color->dxf_id)
                differential = true;
        }
    }
    // A style name outside the built-in families needs a definition in the styles part, which
    // declares no table styles. Style information without a name passes, and so do its stripe and
    // column flags.
    if (table.style_info && table.style_info->name &&
        !is_builtin_table_style(*table.style_info->name))
        differential = true;
    if (differential)
        return std::unexpected(preservation(
            "canonical table serialization cannot synthesize differential or custom table styles"));
    return {};
}

// Appends table XML to out. An element method writes its opening tag without the closing bracket,
// adds attributes, and then ends the tag with "/>" or ">", so attribute methods may be called only
// while a tag is still open. After a failed result out holds a partial element and must be thrown
// away.
class TableXml {
public:
    std::string out;

    void range(const CellRange& range) {
        range.start().append_a1(out);
        // A one-cell range is written as a single reference: B2 to B2 gives "B2", and A1 to C10
        // gives "A1:C10".
        if (range.end() != range.start()) {
            out += ':';
            range.end().append_a1(out);
        }
    }
    void range_attribute(std::string_view name, const CellRange& value) {
        open_attribute(name);
        range(value);
        out += '"';
    }
    void bool_attribute(std::string_view name, bool value) {
        open_attribute(name);
        // The value and the closing quote go out together, which ends the attribute begun by
        // open_attribute.
        out += value ? "1\"" : "0\"";
    }
    void number_attribute(std::string_view name, std::uint64_t value) {
        open_attribute(name);
        out += std::to_string(value);
        out += '"';
    }
    template <class N>
    void optional_number_attribute(std::string_view name, const std::optional<N>& value) {
        if (value) number_attribute(name, *value);
    }
    // Writes the word as it stands, without escaping, so it is meant for fixed vocabulary such as
    // the results of name_of. Text from the workbook goes through text_attribute.
    void word_attribute(std::string_view name, std::string_view word) {
        open_attribute(name);
        out += word;
        out += '"';
    }
    WriteResult<void> text_attribute(std::string_view name, std::string_view text) {
        open_attribute(name);
        if (auto done = append_escaped_xml(out, text, EscapeMode::AttributeValue); !done)
            return done;
        out += '"';
        return {};
    }
    WriteResult<void> optional_text_attribute(std::string_view name,
                                              const std::optional<std::string>& text) {
        // An absent text writes no attribute and succeeds, which differs from a present but empty
        // text, written as an empty attribute.
        return text ? text_attribute(name, *text) : WriteResult<void>();
    }

    // Used for the table's own sort state and for the one nested in its filter. Conditions keep
    // their order, since the first is the primary sort key. A dxf_id is not written here because
    // check_table has already refused it.
    WriteResult<void> sort_state(const SortState& sort) {
        out += "<sortState";
        range_attribute("ref", sort.range);
        bool_attribute("caseSensitive", sort.case_sensitive);
        bool_attribute("columnSort", sort.column_sort);
        if (sort.sort_method) word_attribute("sortMethod", name_of(*sort.sort_method));
        // Without conditions the element closes itself, so the closing tag further down must be
        // skipped by returning here.
        if (sort.conditions.empty()) {
            out += "/>";
            return {};
        }
        out += '>';
        for (const SortCondition& condition : sort.conditions) {
            out += "<sortCondition";
            range_attribute("ref", condition.range);
            bool_attribute("descending", condition.descending);
            if (condition.sort_by) word_attribute("sortBy", name_of(*condition.sort_by));
            if (condition.custom_list) {
                if (auto done = text_attribute("customList", *condition.custom_list); !done)
                    return done;
            }
            if (condition.icon_set) word_attribute("iconSet", name_of(*condition.icon_set));
            optional_number_attribute("iconId", condition.icon_id);
            out += "/>";
        }
        out += "</sortState>";
        return {};
    }

    // Writes the one element that matches the alternative held by the variant. The chain ends in a
    // plain std::get for Top10, so an alternative added to FilterCriteria needs its own branch
    // before it; otherwise that get throws.
    WriteResult<void> criterion(const FilterCriteria& criteria) {
        if (const auto* filters = std::get_if<Filters>(&criteria)) {
            out += "<filters";
            bool_attribute("blank", filters->blank);
            if (filters->calendar_type)
                word_attribute("calendarType", name_of(*filters->calendar_type));
            if (filters->items.empty()) {
                out += "/>";
                return {};
            }
            out += '>';
            for (const FilterItem& item : filters->items) {
                if (const auto* value = std::get_if<ValueFilter>(&item)) {
                    out += "<filter";
                    if (auto done = optional_text_attribute("val", value->val); !done) return done;
                    out += "/>";
                } else {
                    // The item variant is taken to hold a date group whenever it is not a value
                    // filter; std::get throws for anything else. The year is required, and finer
                    // parts appear only when set, so a month group can carry year and month alone.
                    const auto& group = std::get<DateGroupItem>(item);
                    out += "<dateGroupItem";
                    number_attribute("year", group.year);
                    optional_number_attribute("month", group.month);
                    optional_number_attribute("day", group.day);
                    optional_number_attribute("hour", group.hour);
                    optional_number_attribute("minute", group.minute);
                    optional_number_attribute("second", group.second);
                    word_attribute("dateTimeGrouping", name_of(group.date_time_grouping));
                    out += "/>";
                }
            }
            out += "</filters>";
        } else if (const auto* custom = std::get_if<CustomFilters>(&criteria)) {
            out += "<customFilters";
            bool_attribute("and", custom->and_);
            if (custom->filters.empty()) {
                out += "/>";
                return {};
            }
            out += '>';
            for (const CustomFilter& filter : custom->filters) {
                out += "<customFilter";
                if (filter.op) word_attribute("operator", name_of(*filter.op));
                if (auto done = optional_text_attribute("val", filter.val); !done) return done;
                out += "/>";
            }
            out += "</customFilters>";
        } else if (const auto* dynamic = std::get_if<DynamicFilter>(&criteria)) {
            out += "<dynamicFilter";
            word_attribute("type", name_of(dynamic->type));
            // The pairs hold pointers so the optional strings are not copied while looping.
            // Attributes come out in the listed order, and unset ones are skipped.
            for (auto [name, value] :
                 {std::pair{"val", &dynamic->val}, std::pair{"valIso", &dynamic->val_iso},
                  std::pair{"maxVal", &dynamic->max_val},
                  std::pair{"maxValIso", &dynamic->max_val_iso}}) {
                if (auto done = optional_text_attribute(name, *value); !done) return done;
            }
            out += "/>";
        } else if (const auto* color = std::get_if<ColorFilter>(&criteria)) {
            out += "<colorFilter";
            // Only the cell-or-font choice is written; a colour filter that names a differential
            // format does not get past check_table.
            bool_attribute("cellColor", color->cell_color);
            out += "/>";
        } else if (const auto* icon = std::get_if<IconFilter>(&criteria)) {
            out += "<iconFilter";
            word_attribute("iconSet", name_of(icon->icon_set));
            optional_number_attribute("iconId", icon->icon_id);
            out += "/>";
        } else {
            const auto& top = std::get<Top10>(criteria);
            out += "<top10";
            bool_attribute("top", top.top);
            bool_attribute("percent", top.percent);
            if (auto done = text_attribute("val", top.val); !done) return done;
            if (auto done = optional_text_attribute("filterVal", top.filter_val); !done)
                return done;
            out += "/>";
        }
        return {};
    }

    // Columns come before the nested sort state, as the schema's sequence for autoFilter demands.
    // The element is written with separate opening and closing tags even when it has no children,
    // which is equally valid XML.
    WriteResult<void> auto_filter(const AutoFilter& filter) {
        out += "<autoFilter";
        if (filter.has_ref) range_attribute("ref", filter.range);
        out += '>';
        for (const FilterColumn& column : filter.filter_columns) {
            out += "<filterColumn";
            number_attribute("colId", column.col_id);
            bool_attribute("hiddenButton", column.hidden_button);
            bool_attribute("showButton", column.show_button);
            // A filter column without criteria still matters, because it carries the button flags,
            // so it is written as an empty element and the loop goes on.
            if (!column.criteria) {
                out += "/>";
                continue;
            }
            out += '>';
            if (auto done = criterion(*column.criteria); !done) return done;
            out += "</filterColumn>";
        }
        if (filter.sort_state) {
            if (auto done = sort_state(*filter.sort_state); !done) return done;
        }
        out += "</autoFilter>";
        return {};
    }

    // The element name is written raw and has to be a fixed tag; the formula text is escaped as
    // element content, so a comparison such as A1<B1 does not open a tag.
    WriteResult<void> column_formula(std::string_view element, const TableFormula& formula) {
        out += '<';
        out += element;
        if (formula.array) out += " array=\"1\"";
        out += '>';
        if (auto done = append_escaped_xml(out, formula.text, EscapeMode::ElementText); !done)
            return done;
        out += "</";
        out += element;
        out += '>';
        return {};
    }

    WriteResult<void> column(const TableColumn& column) {
        out += "<tableColumn";
        number_attribute("id", column.id);
        if (auto done = text_attribute("name", column.name); !done) return done;
        if (column.totals_row_function)
            word_attribute("totalsRowFunction", name_of(*column.totals_row_function));
        if (column.totals_row_label) {
            if (auto done = text_attribute("totalsRowLabel", *column.totals_row_label); !done)
                return done;
        }
        // With neither formula the element has no children and closes itself. Otherwise the
        // calculated formula must precede the totals formula, since the schema fixes that order.
        if (!column.calculated_column_formula && !column.totals_row_formula) {
            out += "/>";
            return {};
        }
        out += '>';
        if (column.calculated_column_formula) {
            if (auto done =
                    column_formula("calculatedColumnFormula", *column.calculated_column_formula);
                !done)
                return done;
        }
        if (column.totals_row_formula) {
            if (auto done = column_formula("totalsRowFormula", *column.totals_row_formula); !done)
                return done;
        }
        out += "</tableColumn>";
        return {};
    }

private:
    // Leaves the value's quote open; the calling method must append the value and the closing
    // quote.
    void open_attribute(std::string_view name) {
        out += ' ';
        out += name;
        out += "=\"";
    }
};

}  // namespace

WriteResult<std::string> write_canonical_tables(const Table& table) {
    GRIDMINT_TRY(check_table(table));
    TableXml xml;
    // A lambda gives the many early exits a single result, which is checked once before the text
    // is handed out. The children follow the schema's sequence: filter, sort state, columns, style
    // information.
    auto body = [&]() -> WriteResult<void> {
        xml.out +=
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><table "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
        xml.number_attribute("id", table.id.value());
        if (auto done = xml.text_attribute("name", table.name.text); !done) return done;
        if (auto done = xml.text_attribute("displayName", table.display_name.text); !done)
            return done;
        xml.range_attribute("ref", table.range);
        xml.number_attribute("headerRowCount", table.header_row_count);
        xml.number_attribute("totalsRowCount", table.totals_row_count);
        xml.bool_attribute("totalsRowShown", table.totals_row_shown);
        xml.out += '>';
        if (table.auto_filter) {
            if (auto done = xml.auto_filter(*table.auto_filter); !done) return done;
        }
        if (table.sort_state) {
            if (auto done = xml.sort_state(*table.sort_state); !done) return done;
        }
        xml.out += "<tableColumns";
        // The count is taken from the same vector the loop walks, so it agrees with the number of
        // tableColumn elements.
        xml.number_attribute("count", table.columns.size());
        xml.out += '>';
        for (const TableColumn& column : table.columns) {
            if (auto done = xml.column(column); !done) return done;
        }
        xml.out += "</tableColumns>";
        if (const auto& style = table.style_info) {
            xml.out += "<tableStyleInfo";
            if (style->name) {
                if (auto done = xml.text_attribute("name", *style->name); !done) return done;
            }
            xml.bool_attribute("showFirstColumn", style->show_first_column);
            xml.bool_attribute("showLastColumn", style->show_last_column);
            xml.bool_attribute("showRowStripes", style->show_row_stripes);
            xml.bool_attribute("showColumnStripes", style->show_column_stripes);
            xml.out += "/>";
        }
        xml.out += "</table>";
        return {};
    };
    GRIDMINT_TRY(body());
    // The string is a member of a local object, so it would be copied without the explicit move.
    return std::move(xml.out);
}

std::optional<std::string> write_table_relationships(const Sheet& sheet) {
    if (sheet.tables().empty()) return std::nullopt;
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const Table& table : sheet.tables()) {
        // Both the relationship id and the target use the table's own id, not its place in the
        // sheet: table 7 gives rIdGridMintTable7 and ../tables/table7.xml, which resolves to
        // xl/tables/table7.xml. The package must store the part under that name, and the worksheet
        // must refer to it by that relationship id.
        std::string id = std::to_string(table.id.value());
        out += "<Relationship Id=\"rIdGridMintTable";
        out += id;
        out +=
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/table\" "
            "Target=\"../tables/table";
        out += id;
        out += ".xml\"/>";
    }
    out += "</Relationships>";
    return out;
}

std::string worksheet_relationships_part_name(std::size_t position) {
    // Package rules place a part's relationships in a _rels folder beside it, named after the
    // part, so position 0 belongs to xl/worksheets/sheet1.xml.
    return "xl/worksheets/_rels/sheet" + std::to_string(position + 1) + ".xml.rels";
}

}  // namespace gridmint::xlsx::write
