#pragma once

// What the Workbook method files share: the instance layout, the session guard around
// the service's session state, detaching from the interpreter, and turning a service
// result into a Python object or a GridMintError.

#include <expected>
#include <optional>
#include <utility>

#include "bindings/common/session_guard.hpp"
#include "bindings/python/arguments.hpp"
#include "bindings/python/py_ref.hpp"
#include "interop/error.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::bindings::python {

namespace service = interop::service;
using Handle = common::SessionHandle<service::SessionState>;
using Guard = common::SessionGuard<service::SessionState>;

struct WorkbookObject {
    PyObject_HEAD Handle* handle;  // owned; released by the deallocator
};

inline Handle& handle_of(PyObject* self) {
    return *reinterpret_cast<WorkbookObject*>(self)->handle;
}

inline interop::InteropError refusal_error(common::GuardRefusal refusal) {
    return refusal == common::GuardRefusal::Closed ? interop::session_closed_error()
                                                   : interop::session_unavailable_error();
}

// Releases the interpreter for the life of the object and takes it back at its end.
class Detached {
public:
    Detached() : state_(PyEval_SaveThread()) {}
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
    ~Detached() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// Runs `call` on the session under try_lock (never waits); the guard's refusal becomes
// its error. `call` returns a std::expected with an InteropError.
template <class Call>
auto with_session(PyObject* self, Call&& call)
    -> decltype(call(std::declval<service::SessionState&>())) {
    auto guard = Guard::try_lock(handle_of(self));
    if (!guard) return std::unexpected(refusal_error(guard.error()));
    return call(**guard);
}

// The same, waiting for the lock; for the locked phases that run detached.
template <class Call>
auto with_session_waiting(PyObject* self, Call&& call)
    -> decltype(call(std::declval<service::SessionState&>())) {
    auto guard = Guard::lock(handle_of(self));
    if (!guard) return std::unexpected(refusal_error(guard.error()));
    return call(**guard);
}

// Runs `work` with the interpreter released and returns its result once it is taken back.
template <class Work>
auto detached(Work&& work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    {
        Detached released;
        result.emplace(work());
    }
    return std::move(*result);
}

template <class T, class Convert>
PyObject* result_or_raise(std::expected<T, interop::InteropError>&& result, Convert convert) {
    if (!result) {
        raise_interop_error(result.error());
        return nullptr;
    }
    return convert(*result);
}

inline PyObject* none_or_raise(std::expected<void, interop::InteropError>&& result) {
    if (!result) {
        raise_interop_error(result.error());
        return nullptr;
    }
    return Py_NewRef(Py_None);
}

// The methods defined outside workbook_type.cpp, for its method table.
PyObject* workbook_set_blank(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_number(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_text(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_logical(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_error(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_formula(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_values(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_set_values(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_clear_cell(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_add_sheet(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_rename_sheet(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_apply_changes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_apply_changes_v2(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_calculate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_recalculate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_defined_name_query(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_function_usage(PyObject* self, PyObject*);
PyObject* workbook_calculate_targets(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_preview_changes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_preview_changes_page(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_commit_preview(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* workbook_discard_preview(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace gridmint::bindings::python
