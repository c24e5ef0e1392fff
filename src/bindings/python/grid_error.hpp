#pragma once

// GridMintError: the one exception type for every typed failure of the engine.

#include "bindings/python/py_ref.hpp"

namespace gridmint::bindings::python {

// The process-wide exception type, created on first need; null with an error set when
// the interpreter refuses to create it.
PyObject* gridmint_error_type();

// The fields a GridMintError carries; every text view is copied.
struct ErrorFields {
    const char* code = nullptr;
    const char* message = nullptr;
    const char* kind_word = nullptr;
    const char* source_code = nullptr;  // null when absent
    const char* source_id = nullptr;
    const char* detail = nullptr;
};

// Sets GridMintError(message) with the attributes `code`, `kind` and `details` as the
// pending exception. Never fails: a refused insertion or assignment only leaves that key
// or attribute out.
void raise_gridmint_error(const ErrorFields& fields);

}  // namespace gridmint::bindings::python
