/*
 * Turns the engine's list of built-in functions into a new Python dictionary: one small dictionary
 * per entry, in the list's order, under a schema version. A helper takes over each value as it is
 * stored, so an early return leaves no reference behind and the interpreter's error pending.
 */
#include "bindings/python/function_catalog.hpp"

#include "interop/function_catalog.hpp"

namespace gridmint::bindings::python {

namespace {

// Takes `value` over, since PyDict_SetItemString adds its own reference; a null from a failed
// constructor gives false with that error still set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text(std::string_view view) {
    return PyUnicode_FromStringAndSize(view.data(), static_cast<Py_ssize_t>(view.size()));
}

}  // namespace

PyObject* function_catalog_object(PyObject*) {
    const std::vector<interop::FunctionCatalogEntry> entries = interop::builtin_function_list();
    PyRef result(PyDict_New());
    if (!result || !set_item(result.get(), "schema_version",
                             PyLong_FromLong(interop::function_catalog_schema_version))) {
        return nullptr;
    }
    PyRef list(PyList_New(0));
    if (!list) return nullptr;
    for (const interop::FunctionCatalogEntry& entry : entries) {
        PyRef item(PyDict_New());
        // The chain stops at the first failure, so no later call runs with an error pending.
        if (!item || !set_item(item.get(), "name", text(entry.name)) ||
            !set_item(item.get(), "canonical_name", text(entry.canonical_name)) ||
            !set_item(item.get(), "alias", PyBool_FromLong(entry.alias)) ||
            !set_item(item.get(), "returns_array", PyBool_FromLong(entry.returns_array)) ||
            !set_item(item.get(), "official", PyBool_FromLong(entry.official)) ||
            PyList_Append(list.get(), item.get()) < 0) {
            return nullptr;
        }
    }
    if (!set_item(result.get(), "entries", list.release())) return nullptr;
    return result.release();
}

}  // namespace gridmint::bindings::python
