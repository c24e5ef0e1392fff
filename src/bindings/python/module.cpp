// The extension module `gridmint._native`: multi-phase initialisation adding
// GridMintError, Workbook, function_catalog and SCHEMA_VERSION (in that order, each
// also listed in `__all__`).

#include <atomic>
#include <stdexcept>
#include <string>

#include "bindings/python/function_catalog.hpp"
#include "bindings/python/grid_error.hpp"
#include "bindings/python/py_ref.hpp"
#include "bindings/python/workbook_type.hpp"

namespace gridmint::bindings::python {

namespace {

constexpr long schema_version = 1;

std::atomic<PyObject*> panic_type_cell{nullptr};

// Stores `candidate` in `cell` unless another thread stored one first; returns the one
// that stays (a new reference is not taken: the cell owns its object for the process).
PyObject* keep_first(std::atomic<PyObject*>& cell, PyObject* candidate) {
    // On a lost exchange `expected` receives the pointer already stored. For example, two threads
    // that both saw null each bring a type: the first exchange stores its own, the second fails,
    // drops its candidate and returns the first.
    PyObject* expected = nullptr;
    if (cell.compare_exchange_strong(expected, candidate)) return candidate;
    Py_DECREF(candidate);
    return expected;
}

// Appends `name` to the module's `__all__` (creating the list first) and sets the
// attribute; takes `value` over.
int add_public(PyObject* module, const char* name, PyObject* value) {
    PyRef owned(value);
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) return -1;
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    // This is the same list object the module holds, so appending here changes `__all__` itself.
    PyRef all_list(all);
    PyRef text(PyUnicode_FromString(name));
    if (!text || PyList_Append(all_list.get(), text.get()) < 0) {
        throw std::logic_error("module __all__ must accept a public name");
    }
    return PyObject_SetAttrString(module, name, owned.get());
}

PyObject* function_catalog_entry(PyObject* module, PyObject*) {
    return guarded([&] { return function_catalog_object(module); });
}

// Needs static storage: the function object keeps a pointer to this definition.
PyMethodDef function_catalog_def = {"function_catalog", &function_catalog_entry, METH_NOARGS,
                                    "function_catalog()\n--\n\n"};

// Runs for each module object the interpreter creates; the types come from the process-wide cells,
// so every module gets the same ones. Returns 0, or -1 with a Python error set.
int module_exec(PyObject* module) {
    try {
        PyObject* error = gridmint_error_type();
        if (error == nullptr) return -1;
        // `add_public` gives up the reference it is handed, so a new one is taken to leave the
        // cell's own intact.
        if (add_public(module, "GridMintError", Py_NewRef(error)) < 0) return -1;

        PyObject* workbook = workbook_type();
        if (workbook == nullptr) return -1;
        if (add_public(module, "Workbook", Py_NewRef(workbook)) < 0) return -1;

        PyRef module_name(PyModule_GetNameObject(module));
        if (!module_name) return -1;
        PyRef catalog(PyCFunction_NewEx(&function_catalog_def, module, module_name.get()));
        if (!catalog) return -1;
        PyRef name(PyObject_GetAttrString(catalog.get(), "__name__"));
        if (!name) return -1;
        // The text lives inside `name`, which must stay held until `add_public` has used it.
        const char* name_text =
            PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
        if (name_text == nullptr) {
            // PyUnicode_AsUTF8 sets its own error; only a name that is not a str arrives here
            // without one.
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_TypeError, "function name must be a string");
            return -1;
        }
        if (add_public(module, name_text, catalog.release()) < 0) return -1;

        PyObject* version = PyLong_FromLong(schema_version);
        if (version == nullptr) return -1;
        if (add_public(module, "SCHEMA_VERSION", version) < 0) return -1;

        // The panic exception is the module's own but not part of its public names.
        PyObject* panic = panic_type();
        if (panic == nullptr) return -1;
        return PyObject_SetAttrString(module, "GridMintPanic", panic);
    } catch (...) {
        raise_panic(std::current_exception());
        return -1;
    }
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase initialisation refuses a negative size.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns a borrowed pointer, or null with an error set. Failure is not reported by a throw:
// `raise_panic` calls this from the handler of `guarded`, which is noexcept, so an exception
// leaving it would end the process.
PyObject* panic_type() {
    PyObject* existing = panic_type_cell.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "gridmint._native.GridMintPanic",
        "An internal failure of the GridMint engine (a programming error, not a typed error).",
        PyExc_Exception, nullptr);
    if (created == nullptr) return nullptr;
    return keep_first(panic_type_cell, created);
}

void raise_panic(std::exception_ptr failure) {
    std::string text = "internal failure";
    try {
        // Rethrowing is how the stored exception's type is examined; one not derived from
        // std::exception keeps the default text.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    PyObject* type = panic_type();
    if (type == nullptr) return;  // the interpreter's own error stays set
    PyErr_SetString(type, text.c_str());
}

std::atomic<PyObject*>& process_type_cell(TypeCell which) {
    // Indexed by the TypeCell value, GridMintError 0 and Workbook 1, so a new enumerator needs a
    // larger array.
    static std::atomic<PyObject*> cells[2] = {nullptr, nullptr};
    return cells[static_cast<int>(which)];
}

PyObject* load_type(TypeCell which) {
    return process_type_cell(which).load(std::memory_order_acquire);
}

PyObject* keep_first_type(TypeCell which, PyObject* candidate) {
    return keep_first(process_type_cell(which), candidate);
}

}  // namespace gridmint::bindings::python

PyMODINIT_FUNC PyInit__native() {
    // Only hands over the definition; the interpreter creates the module and then runs
    // `module_exec` from the slots.
    return PyModuleDef_Init(&gridmint::bindings::python::module_def);
}
