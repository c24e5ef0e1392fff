#pragma once

#include "bindings/python/py_ref.hpp"

namespace gridmint::bindings::python {

// The dictionary of `function_catalog()`: {"schema_version": 1, "entries": [...]}, one
// entry per callable name sorted by name, built anew on every call.
PyObject* function_catalog_object(PyObject* module);

}  // namespace gridmint::bindings::python
