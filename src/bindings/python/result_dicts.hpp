#pragma once

// Result dictionaries built directly from the contract's records, keys in the contract's
// order. Each returns a new reference, or null with the interpreter's error set.

#include "bindings/python/py_ref.hpp"
#include "interop/service/query.hpp"

namespace gridmint::bindings::python {

PyObject* summary_dict(const interop::service::WorkbookSummaryDto& summary);

}  // namespace gridmint::bindings::python
