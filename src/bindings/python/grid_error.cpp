/*
 * Turns a typed engine error into the pending Python exception. The exception type is made once
 * and kept in a process-wide cell, and the instance is built from the message alone. The remaining
 * fields are then attached as attributes, one of them a details dictionary, by helpers that clear
 * their own failures, so losing a field does not stop the exception from being raised.
 */
#include "bindings/python/grid_error.hpp"

#include <stdexcept>

namespace gridmint::bindings::python {

namespace {

// Bytes that are not valid UTF-8 give null with UnicodeDecodeError set; `put` then drops that key.
PyObject* text_of(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* text_or_none(const std::optional<std::string>& text) {
    if (!text) return Py_NewRef(Py_None);
    return text_of(*text);
}

void set_text_attribute(PyObject* target, const char* name, const std::string& text) {
    PyRef value(text_of(text));
    if (!value || PyObject_SetAttrString(target, name, value.get()) < 0) PyErr_Clear();
}

// Puts `value` (a new reference, or null after a failure) under `key`; a failure only
// leaves the key out.
void put(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0) PyErr_Clear();
}

// Null with an error set when the list cannot be finished; `put` receives that null and leaves the
// whole list out. A single cell field that fails only drops its own key.
PyObject* unavailable_cells_list(const std::vector<interop::UnavailableCellDetail>& cells) {
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const interop::UnavailableCellDetail& cell : cells) {
        PyRef entry(PyDict_New());
        if (!entry) return nullptr;
        put(entry.get(), "sheet", text_of(cell.sheet));
        put(entry.get(), "address", text_of(cell.address));
        put(entry.get(), "reason", text_of(cell.reason));
        if (PyList_Append(list.get(), entry.get()) < 0) return nullptr;
    }
    return list.release();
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
    // A thread that lost the race has its `created` released here, so only the returned pointer
    // may be used.
    return keep_first_type(TypeCell::GridMintError, created);
}

void raise_gridmint_error(const interop::InteropError& error) {
    PyObject* type = gridmint_error_type();
    PyRef message(text_of(error.message));
    PyRef instance(message ? PyObject_CallOneArg(type, message.get()) : nullptr);
    if (!instance) return;  // the interpreter's error (as a rule MemoryError) stays set

    const interop::InteropErrorDetails& fields = error.details;
    PyRef details(PyDict_New());
    if (details) {
        put(details.get(), "source_code", text_or_none(fields.source_code));
        put(details.get(), "source_id", text_or_none(fields.source_id));
        put(details.get(), "detail", text_or_none(fields.detail));
        // A path is the operating system's bytes, decoded as the interpreter decodes
        // file names.
        if (fields.path)
            put(details.get(), "path",
                PyUnicode_DecodeFSDefaultAndSize(fields.path->data(),
                                                 static_cast<Py_ssize_t>(fields.path->size())));
        if (fields.os_error) put(details.get(), "os_error", text_of(*fields.os_error));
        // The count decides for both keys: an error without a count gets neither, not even an
        // empty list.
        if (fields.unavailable_cell_count) {
            put(details.get(), "unavailable_cells",
                unavailable_cells_list(fields.unavailable_cells));
            put(details.get(), "unavailable_cell_count",
                PyLong_FromUnsignedLongLong(*fields.unavailable_cell_count));
        }
    } else {
        PyErr_Clear();
    }
    set_text_attribute(instance.get(), "code", error.code);
    set_text_attribute(instance.get(), "kind",
                       std::string(interop::interop_error_kind_word(error.kind)));
    if (details && PyObject_SetAttrString(instance.get(), "details", details.get()) < 0)
        PyErr_Clear();
    // Set last, because each PyErr_Clear above would wipe an exception already pending.
    // PyErr_SetObject takes its own reference to the instance.
    PyErr_SetObject(type, instance.get());
}

}  // namespace gridmint::bindings::python
