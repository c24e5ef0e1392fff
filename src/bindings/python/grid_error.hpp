#pragma once

// GridMintError: the one exception type for every typed failure of the engine.

#include "bindings/python/py_ref.hpp"
#include "interop/error.hpp"

namespace gridmint::bindings::python {

// The process-wide exception type, created on first need; null with an error set when
// the interpreter refuses to create it.
PyObject* gridmint_error_type();

// Sets GridMintError(message) with the attributes `code`, `kind` and `details` as the
// pending exception. `details` always holds `source_code`, `source_id` and `detail` (None
// when absent), and `path`, `os_error`, `unavailable_cells` (a list of dictionaries with
// `sheet`, `address` and `reason`) and `unavailable_cell_count` only when the error has
// them. Never fails: a refused insertion or assignment only leaves that key or attribute
// out.
void raise_gridmint_error(const interop::InteropError& error);

}  // namespace gridmint::bindings::python
