#include "bindings/python/workbook_type.hpp"

namespace gridmint::bindings::python {

namespace {

struct WorkbookObject {
    PyObject_HEAD
};

void workbook_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyType_Slot workbook_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&workbook_dealloc)},
    {0, nullptr},
};

// Not a base type, no instance dictionary or weak references, not tracked by the cyclic
// collector (an instance holds no Python object), and not callable from Python.
PyType_Spec workbook_spec = {
    "gridmint._native.Workbook",
    static_cast<int>(sizeof(WorkbookObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    workbook_slots,
};

}  // namespace

PyObject* workbook_type() {
    if (PyObject* existing = load_type(TypeCell::Workbook)) return existing;
    PyObject* created = PyType_FromSpec(&workbook_spec);
    if (created == nullptr) return nullptr;
    return keep_first_type(TypeCell::Workbook, created);
}

}  // namespace gridmint::bindings::python
