#pragma once

// Owned references to interpreter objects, and the guard that turns a C++ exception
// escaping the engine into the module's panic exception instead of unwinding through
// the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace gridmint::bindings::python {

// One strong reference, released when the holder goes.
class PyRef {
public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) : object_(owned) {}
    static PyRef borrow(PyObject* object) {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// Process-wide type objects: created on first need, shared by every module execution.
// When two threads race, the first stored wins and the other is released.
enum class TypeCell { GridMintError, Workbook };
PyObject* load_type(TypeCell which);
PyObject* keep_first_type(TypeCell which, PyObject* candidate);

// The module's panic exception type (created at module execution).
PyObject* panic_type();

// Sets the panic exception for the exception being handled.
void raise_panic(std::exception_ptr failure);

// Runs `body` (which returns a new reference or null with an error set); a C++
// exception becomes the panic exception.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        raise_panic(std::current_exception());
        return nullptr;
    }
}

}  // namespace gridmint::bindings::python
