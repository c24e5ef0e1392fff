#include "bindings/python/grid_error.hpp"

#include <stdexcept>

namespace gridmint::bindings::python {

namespace {

PyObject* text_or_none(const char* text) {
    if (text == nullptr) return Py_NewRef(Py_None);
    return PyUnicode_FromString(text);
}

void set_text_attribute(PyObject* target, const char* name, const char* text) {
    PyRef value(PyUnicode_FromString(text));
    if (!value || PyObject_SetAttrString(target, name, value.get()) < 0) PyErr_Clear();
}

}  // namespace

PyObject* gridmint_error_type() {
    if (PyObject* existing = load_type(TypeCell::GridMintError)) return existing;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "gridmint.GridMintError",
        "A typed GridMint read, validation, state, calculation, or write error.", PyExc_Exception,
        nullptr);
    if (created == nullptr) {
        PyErr_Clear();
        throw std::logic_error("Failed to initialize new exception type.");
    }
    return keep_first_type(TypeCell::GridMintError, created);
}

void raise_gridmint_error(const ErrorFields& fields) {
    PyObject* type = gridmint_error_type();
    PyRef instance(
        PyObject_CallFunction(type, "s", fields.message != nullptr ? fields.message : ""));
    if (!instance) return;  // the interpreter's error (as a rule MemoryError) stays set

    PyRef details(PyDict_New());
    if (details) {
        const std::pair<const char*, const char*> entries[] = {{"source_code", fields.source_code},
                                                               {"source_id", fields.source_id},
                                                               {"detail", fields.detail}};
        for (const auto& [key, text] : entries) {
            PyRef value(text_or_none(text));
            if (!value || PyDict_SetItemString(details.get(), key, value.get()) < 0) PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    set_text_attribute(instance.get(), "code", fields.code != nullptr ? fields.code : "");
    set_text_attribute(instance.get(), "kind", fields.kind_word != nullptr ? fields.kind_word : "");
    if (details && PyObject_SetAttrString(instance.get(), "details", details.get()) < 0)
        PyErr_Clear();
    PyErr_SetObject(type, instance.get());
}

}  // namespace gridmint::bindings::python
