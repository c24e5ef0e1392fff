// The Workbook methods that ask the workbook without changing it: inspect_defined_name and
// function_usage (one short step under try_lock, detached from the interpreter), and
// calculate_targets, a long request in three phases whose token is registered with the
// handle so that closing the workbook cancels it. Nothing of the interpreter is touched
// while the session lock is held or while the thread is detached.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/python/result_dicts.hpp"
#include "bindings/python/workbook_object.hpp"
#include "interop/reports.hpp"
#include "interop/requests.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/defined_name_query.hpp"
#include "interop/service/targets.hpp"

namespace gridmint::bindings::python {

namespace {

using TargetResult = std::expected<interop::TargetCalculationResultDto, interop::InteropError>;

// The text of the pending Python exception (str of it), which is cleared.
std::string pending_exception_text() {
    PyObject *type = nullptr, *raised = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &raised, &traceback);
    PyErr_NormalizeException(&type, &raised, &traceback);
    PyRef owned_type(type), owned(raised), owned_traceback(traceback);
    std::string text;
    if (raised == nullptr) return text;
    PyRef shown(PyObject_Str(raised));
    if (!shown) {
        PyErr_Clear();
        return text;
    }
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(shown.get(), &size))
        text.assign(utf8, static_cast<std::size_t>(size));
    else
        PyErr_Clear();
    return text;
}

// The request object of calculate_targets: {"targets": targets, "limits": limits (left out
// when None), "options": {every other keyword}}. No keyword is refused here; one that is
// not an option fails at decoding, as a field the options record does not have.
PyObject* target_request_object(PyObject* targets, PyObject* keywords) {
    PyRef request(PyDict_New());
    PyRef options(PyDict_New());
    if (!request || !options || PyDict_SetItemString(request.get(), "targets", targets) < 0)
        return nullptr;
    if (keywords != nullptr) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(keywords, &position, &key, &value)) {
            if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "targets") == 0)
                continue;
            const bool is_limits =
                PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "limits") == 0;
            if (is_limits && value == Py_None) continue;  // the default limits apply
            if (PyDict_SetItem(is_limits ? request.get() : options.get(), key, value) < 0)
                return nullptr;
        }
    }
    if (PyDict_SetItemString(request.get(), "options", options.get()) < 0) return nullptr;
    return request.release();
}

// `targets` by position or by name; every further keyword is an option. A missing or
// doubled `targets` and a surplus positional argument are the interpreter's TypeError.
PyObject* targets_argument(PyObject* args, PyObject* kwargs) {
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    PyObject* by_name = kwargs != nullptr ? PyDict_GetItemString(kwargs, "targets") : nullptr;
    if (positional > 1) {
        PyErr_Format(PyExc_TypeError,
                     "calculate_targets() takes 1 positional argument but %zd were given",
                     positional);
        return nullptr;
    }
    if (positional == 1 && by_name != nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "calculate_targets() got multiple values for argument 'targets'");
        return nullptr;
    }
    if (positional == 0 && by_name == nullptr) {
        PyErr_SetString(PyExc_TypeError, "calculate_targets() missing required argument 'targets'");
        return nullptr;
    }
    return positional == 1 ? PyTuple_GET_ITEM(args, 0) : by_name;
}

// The request decoded from the JSON text that json.dumps makes of the request object; both
// failures are "interop.calculation.target.invalid_payload" with the failure's text.
std::optional<interop::TargetCalculationRequestDto> decoded_target_request(PyObject* request) {
    PyRef json(PyImport_ImportModule("json"));
    PyRef text(json ? PyObject_CallMethod(json.get(), "dumps", "O", request) : nullptr);
    if (text && !PyUnicode_Check(text.get())) {
        PyErr_SetString(PyExc_TypeError, "json.dumps must return str");
        text = PyRef();
    }
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        raise_interop_error(interop::target_payload_invalid_error(pending_exception_text()));
        return std::nullopt;
    }
    auto decoded = interop::TargetCalculationRequestDto::from_json(
        std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!decoded) {
        raise_interop_error(interop::target_payload_invalid_error(std::move(decoded.error())));
        return std::nullopt;
    }
    return std::move(*decoded);
}

// Removes the operation's token from the registry on every path out.
class RegisteredOperation {
public:
    RegisteredOperation(Handle& handle, common::OperationHandle operation)
        : handle_(handle), operation_(std::move(operation)) {}
    RegisteredOperation(const RegisteredOperation&) = delete;
    RegisteredOperation& operator=(const RegisteredOperation&) = delete;
    ~RegisteredOperation() { handle_.end_operation(operation_); }
    const interop::CancellationTokenRef& token() const { return operation_.token; }

private:
    Handle& handle_;
    common::OperationHandle operation_;
};

// Begin under the lock, evaluate with no lock, then finish (or clear a failed run) under
// the lock. Runs detached; a lock refused while clearing replaces the run's error.
TargetResult run_target_request(PyObject* self,
                                const interop::TargetCalculationRequestDto& request) {
    Handle& handle = handle_of(self);
    auto operation = handle.begin_operation();
    if (!operation) return std::unexpected(refusal_error(operation.error()));
    RegisteredOperation registered(handle, std::move(*operation));
    auto plan = with_session_waiting(self, [&](service::SessionState& state) {
        return service::begin_targeted_calculation(state, request, registered.token());
    });
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::uint64_t request_id = plan->request_id;
    auto run = service::evaluate_target_request(std::move(*plan));
    if (!run) {
        auto cleared = with_session_waiting(
            self, [&](service::SessionState& state) -> std::expected<void, interop::InteropError> {
                service::clear_finished_calculation(state, request_id);
                return {};
            });
        return std::unexpected(cleared ? std::move(run.error()) : std::move(cleared.error()));
    }
    return with_session_waiting(self, [&](service::SessionState& state) {
        return service::finish_targeted_calculation(state, std::move(*run));
    });
}

PyObject* target_result_objects(const interop::TargetCalculationResultDto& result) {
    std::string text;
    text.reserve(128);
    result.serialize(text);
    return json_loads(text);
}

}  // namespace

PyObject* workbook_defined_name_query(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"name", "current_sheet", nullptr};
        PyObject *name_object = nullptr, *sheet_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:inspect_defined_name",
                                         const_cast<char**>(keywords), &name_object, &sheet_object))
            return nullptr;
        auto name = text_argument(name_object, "name");
        if (!name) return nullptr;
        bool has_sheet = false;
        auto sheet = optional_text_argument(sheet_object, "current_sheet", has_sheet);
        if (!sheet) return nullptr;
        std::optional<std::string_view> current_sheet;
        if (has_sheet) current_sheet = *sheet;
        auto answer = detached([&] {
            return with_session(self, [&](service::SessionState& state) {
                return service::query::inspect_defined_name(state, *name, current_sheet);
            });
        });
        return result_or_raise(std::move(answer), defined_name_dict);
    });
}

PyObject* workbook_function_usage(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto usage = detached([&] {
            return with_session(
                self,
                [](service::SessionState& state)
                    -> std::expected<service::FunctionUsageDto, interop::InteropError> {
                    return service::query::function_usage(state);
                });
        });
        return result_or_raise(std::move(usage), function_usage_dict);
    });
}

PyObject* workbook_calculate_targets(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* targets = targets_argument(args, kwargs);
        if (targets == nullptr) return nullptr;
        PyRef request_object(target_request_object(targets, kwargs));
        if (!request_object) return nullptr;
        auto request = decoded_target_request(request_object.get());
        if (!request) return nullptr;
        request_object = PyRef();
        TargetResult result = detached([&] { return run_target_request(self, *request); });
        return result_or_raise(std::move(result), target_result_objects);
    });
}

}  // namespace gridmint::bindings::python
