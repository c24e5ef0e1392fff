#pragma once

// The `Workbook` type: one workbook session per instance; instances come only from its
// static constructors, never from calling the class.

#include "bindings/python/py_ref.hpp"

namespace gridmint::bindings::python {

// The process-wide type object, created on first use; null with an error set on failure.
PyObject* workbook_type();

}  // namespace gridmint::bindings::python
