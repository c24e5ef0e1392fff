#include "bindings/python/result_dicts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "interop/reports.hpp"

namespace gridmint::bindings::python {

namespace {

PyObject* to_py(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* to_py(const std::string& text) { return to_py(std::string_view(text)); }
PyObject* to_py(std::uint64_t number) { return PyLong_FromUnsignedLongLong(number); }
PyObject* to_py(std::uint32_t number) { return PyLong_FromUnsignedLong(number); }
PyObject* to_py(std::uint16_t number) { return PyLong_FromUnsignedLong(number); }
PyObject* to_py(bool flag) { return PyBool_FromLong(flag); }
PyObject* to_py(const std::optional<std::string>& text) { return text ? to_py(*text) : Py_NewRef(Py_None); }

// A dictionary filled key by key; the first refused step leaves it null.
class DictBuilder {
public:
    DictBuilder() : dict_(PyDict_New()) {}
    DictBuilder& set(const char* key, PyObject* value) {
        PyRef owned(value);
        if (dict_ && (!owned || PyDict_SetItemString(dict_.get(), key, owned.get()) < 0)) dict_ = PyRef();
        return *this;
    }
    template <class T>
    DictBuilder& put(const char* key, const T& value) {
        return set(key, to_py(value));
    }
    PyObject* release() { return dict_.release(); }

private:
    PyRef dict_;
};

template <class T, class Convert>
PyObject* list_of(const std::vector<T>& items, Convert convert) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const T& item : items) {
        PyRef value(convert(item));
        if (!value || PyList_Append(list.get(), value.get()) < 0) return nullptr;
    }
    return list.release();
}

PyObject* cell_ref_dict(const interop::CellRefDto& cell) {
    return DictBuilder().put("sheet_id", cell.sheet_id).put("sheet_name", cell.sheet_name)
        .put("address", cell.address).release();
}

PyObject* int_list(const std::vector<std::uint32_t>& ids) {
    return list_of(ids, [](std::uint32_t id) { return to_py(id); });
}

PyObject* column_dict(const interop::service::TableColumnSummaryDto& column) {
    return DictBuilder().put("id", column.id).put("name", column.name)
        .put("totals_row_function", column.totals_row_function).release();
}

PyObject* table_dict(const interop::service::TableSummaryDto& table) {
    return DictBuilder()
        .put("id", table.id)
        .put("name", table.name)
        .put("display_name", table.display_name)
        .put("range", table.range)
        .put("header_row_count", table.header_row_count)
        .put("totals_row_count", table.totals_row_count)
        .set("columns", list_of(table.columns, column_dict))
        .release();
}

PyObject* sheet_dict(const interop::service::SheetSummaryDto& sheet) {
    return DictBuilder()
        .put("id", sheet.id)
        .put("name", sheet.name)
        .put("visibility", sheet.visibility)
        .put("cell_count", sheet.cell_count)
        .put("used_range", sheet.used_range)
        .set("merged_ranges", list_of(sheet.merged_ranges, [](const std::string& range) { return to_py(range); }))
        .set("tables", list_of(sheet.tables, table_dict))
        .release();
}

namespace name_kind = interop::service::defined_name_kind;

PyObject* sheet_span_dict(const interop::service::SheetSpanDto& span) {
    return DictBuilder()
        .put("start_sheet_id", span.start_sheet_id)
        .put("start_sheet_name", span.start_sheet_name)
        .put("end_sheet_id", span.end_sheet_id)
        .put("end_sheet_name", span.end_sheet_name)
        .release();
}

// Each kind puts `kind` and then its own keys, in the order of the result's layout.
void put_defined_name_kind(DictBuilder& dict, const name_kind::Rectangular& kind) {
    dict.put("kind", kind.word).put("sheet_id", kind.sheet_id).put("sheet_name", kind.sheet_name)
        .put("range", kind.range);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::ThreeDimensional& kind) {
    dict.put("kind", kind.word).set("sheet_span", sheet_span_dict(kind.sheet_span)).put("range", kind.range);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::NonRectangular& kind) {
    dict.put("kind", kind.word).set("areas", list_of(kind.areas, [](const name_kind::Area& area) {
        DictBuilder area_dict;
        std::visit([&](const auto& shape) { put_defined_name_kind(area_dict, shape); }, area);
        return area_dict.release();
    }));
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::DynamicFormula& kind) {
    dict.put("kind", kind.word).put("dynamic_kind", kind.dynamic_kind).put("formula", kind.formula);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::Constant& kind) {
    dict.put("kind", kind.word).put("formula", kind.formula);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::ExternalReference& kind) {
    dict.put("kind", kind.word)
        .put("locator", kind.locator)
        .put("workbook", kind.workbook)
        .put("sheet", kind.sheet)
        .put("sheet_end", kind.sheet_end)
        .put("target_kind", kind.target_kind)
        .put("target_text", kind.target_text);
}
template <class Kind>
    requires requires(const Kind& kind) { kind.reason; }
void put_defined_name_kind(DictBuilder& dict, const Kind& kind) {  // invalid, unsupported
    dict.put("kind", Kind::word).put("reason", kind.reason).put("detail", kind.detail);
}
template <class Kind>
    requires std::is_empty_v<Kind>
void put_defined_name_kind(DictBuilder& dict, const Kind&) {  // empty reference, not found
    dict.put("kind", Kind::word);
}

}  // namespace

PyObject* summary_dict(const interop::service::WorkbookSummaryDto& summary) {
    return DictBuilder()
        .put("schema_version", summary.schema_version)
        .put("semantic_revision", summary.semantic_revision)
        .set("fingerprint", DictBuilder()
                                .put("schema_version", summary.fingerprint.schema_version)
                                .put("digest_hex", summary.fingerprint.digest_hex)
                                .release())
        .put("document_backed", summary.document_backed)
        .put("document_kind", summary.document_kind)
        .put("date_system", summary.date_system)
        .put("diagnostic_count", summary.diagnostic_count)
        .set("sheets", list_of(summary.sheets, sheet_dict))
        .release();
}

PyObject* function_usage_dict(const interop::service::FunctionUsageDto& usage) {
    return DictBuilder()
        .put("schema_version", usage.schema_version)
        .put("formula_count", usage.formula_count)
        .put("parsed_formula_count", usage.parsed_formula_count)
        .put("unparsed_formula_count", usage.unparsed_formula_count)
        .set("entries", list_of(usage.entries,
                                [](const interop::service::FunctionUsageEntryDto& entry) {
                                    return DictBuilder()
                                        .put("name", entry.name)
                                        .put("supported", entry.supported)
                                        .put("call_count", entry.call_count)
                                        .put("formula_count", entry.formula_count)
                                        .set("sample_cells", list_of(entry.sample_cells, cell_ref_dict))
                                        .release();
                                }))
        .release();
}

PyObject* defined_name_dict(const interop::service::DefinedNameInspectionDto& name) {
    DictBuilder dict;
    dict.put("schema_version", name.schema_version);
    std::visit([&](const auto& kind) { put_defined_name_kind(dict, kind); }, name.result);
    return dict.release();
}

PyObject* json_loads(const std::string& text) {
    PyRef json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef argument(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!argument) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", argument.get());
}

PyObject* read_range_dict(const interop::service::ReadRangePageDto& page) {
    using interop::write_json;
    using interop::write_json_string;
    std::string out = "{\"schema_version\":";
    out += std::to_string(page.schema_version);
    out += ",\"sheet\":";
    write_json_string(out, page.sheet);
    out += ",\"start\":";
    write_json_string(out, page.start);
    out += ",\"end\":";
    write_json_string(out, page.end);
    out += ",\"total_cells\":" + std::to_string(page.total_cells);
    out += ",\"offset\":" + std::to_string(page.offset);
    out += ",\"next_offset\":";
    out += page.next_offset ? std::to_string(*page.next_offset) : "null";
    out += ",\"cells\":[";
    for (std::size_t i = 0; i < page.cells.size(); ++i) {
        const interop::CellReadDto& cell = page.cells[i];
        if (i != 0) out += ',';
        out += "{\"address\":";
        write_json_string(out, cell.address);
        out += ",\"formula\":";
        if (cell.formula)
            write_json_string(out, *cell.formula);
        else
            out += "null";
        out += ",\"source_value\":";
        write_json(out, cell.source_value);
        out += ",\"source_value_state\":";
        write_json_string(out, interop::source_value_state_word(cell.source_value_state));
        out += ",\"calculated\":";
        if (cell.calculated)
            write_json(out, *cell.calculated);
        else
            out += "null";
        out += '}';
    }
    out += "]}";
    return json_loads(out);
}

PyObject* changes_since_dict(const interop::service::ChangesSinceDto& changes) {
    std::string out = "{\"schema_version\":" + std::to_string(changes.schema_version);
    out += ",\"requested_cursor\":" + std::to_string(changes.requested_cursor);
    out += ",\"next_cursor\":";
    out += changes.next_cursor ? std::to_string(*changes.next_cursor) : "null";
    out += ",\"deltas\":[";
    for (std::size_t i = 0; i < changes.deltas.size(); ++i) {
        if (i != 0) out += ',';
        interop::write_json(out, changes.deltas[i]);
    }
    out += "]}";
    return json_loads(out);
}

PyObject* write_report_dict(const interop::WriteReportDto& report) {
    auto text = [](const std::string& value) { return to_py(value); };
    return DictBuilder()
        .put("schema_version", report.schema_version)
        .put("complete", report.complete)
        .put("policy", report.policy)
        .put("materialized_count", report.materialized_count)
        .set("invalidated_cells", list_of(report.invalidated_cells, cell_ref_dict))
        .set("changed_parts", list_of(report.changed_parts, text))
        .set("removed_parts", list_of(report.removed_parts, text))
        .put("diagnostic_count", report.diagnostic_count)
        .put("output_sha256", report.output_sha256)
        .release();
}

PyObject* edit_receipt_dict(const interop::EditReceiptDto& receipt) {
    DictBuilder dict;
    dict.put("schema_version", receipt.schema_version)
        .put("base_revision", receipt.base_revision)
        .put("result_revision", receipt.result_revision)
        .put("applied_change_count", receipt.applied_change_count)
        .set("changed_cells", list_of(receipt.changed_cells, cell_ref_dict))
        .set("calculation_changed_cells", list_of(receipt.calculation_changed_cells, cell_ref_dict))
        .set("created_sheet_ids", int_list(receipt.created_sheet_ids))
        .put("topology_changed", receipt.topology_changed)
        .put("calculation_metadata_changed", receipt.calculation_metadata_changed);
    if (receipt.changed_table_ids) dict.set("changed_table_ids", int_list(*receipt.changed_table_ids));
    return dict.release();
}

PyObject* calculation_summary_dict(const interop::CalculationSummaryDto& summary) {
    return DictBuilder()
        .put("schema_version", summary.schema_version)
        .put("semantic_revision", summary.semantic_revision)
        .put("formula_count", summary.formula_count)
        .put("value_count", summary.value_count)
        .put("unavailable_count", summary.unavailable_count)
        .put("materialized_cell_count", summary.materialized_cell_count)
        .release();
}

// Through the contract's JSON form, which the change feed and the commit report share.
PyObject* calculation_report_dict(const interop::CalculationReportDto& report) {
    std::string out;
    interop::write_json(out, report);
    return json_loads(out);
}

}  // namespace gridmint::bindings::python
