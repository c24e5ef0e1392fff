#pragma once

// Result dictionaries built directly from the contract's records, keys in the contract's
// order, with the same keys, order and types as the objects `json.loads` makes of the
// records' JSON text. Each returns a new reference, or null with the interpreter's error
// set.

#include "bindings/python/py_ref.hpp"
#include "interop/convert.hpp"
#include "interop/service/defined_name_query.hpp"
#include "interop/service/query.hpp"

namespace gridmint::bindings::python {

PyObject* summary_dict(const interop::service::WorkbookSummaryDto& summary);
PyObject* function_usage_dict(const interop::service::FunctionUsageDto& usage);
// `schema_version`, `kind`, then the keys of that kind.
PyObject* defined_name_dict(const interop::service::DefinedNameInspectionDto& name);

PyObject* read_range_dict(const interop::service::ReadRangeRecordPage& page);

PyObject* changes_since_dict(const interop::service::ChangesSinceDto& changes);
PyObject* write_report_dict(const interop::WriteReportDto& report);

// The receipt of an edit batch; `changed_table_ids` only in a version 2 receipt.
PyObject* edit_receipt_dict(const interop::EditReceiptRecord& receipt);
PyObject* calculation_summary_dict(const interop::CalculationSummaryDto& summary);
PyObject* calculation_report_dict(const interop::CalculationReportSource& report);

// The objects of `json.loads(text)`, through the interpreter's json module: the JSON reports.
PyObject* json_loads(const std::string& text);

}  // namespace gridmint::bindings::python
