// calculate and recalculate: a begin step attached under try_lock (a busy workbook is
// refused at once), the run detached with no lock, and the install or the clearing of a
// failed run detached under the waiting lock. Nothing of the interpreter is touched
// while the lock is held.

#include <optional>
#include <utility>

#include "bindings/python/result_dicts.hpp"
#include "bindings/python/workbook_object.hpp"
#include "interop/requests.hpp"
#include "interop/service/calculation.hpp"
#include "interop/service/calculation_requests.hpp"

namespace gridmint::bindings::python {

namespace {

struct CalculationArguments {
    service::RecalculationMode mode = service::RecalculationMode::Auto;
    interop::CalculationOptionsDto options;
};

// The keyword objects in their check order: the mode word (recalculate only), the two
// serials (None is absent), the arithmetic word, the financial solver word, the random
// seed (None is absent). The words must be str objects (the interpreter's TypeError
// otherwise).
std::optional<CalculationArguments> calculation_arguments(PyObject* mode, PyObject* today,
                                                          PyObject* now, PyObject* arithmetic,
                                                          PyObject* financial, PyObject* seed) {
    if (mode && !text_argument(mode, "mode")) return std::nullopt;
    if (arithmetic && !text_argument(arithmetic, "arithmetic_semantics")) return std::nullopt;
    if (financial && !text_argument(financial, "financial_solver_semantics")) return std::nullopt;
    CalculationArguments arguments;
    std::uint8_t mode_value = 0;
    if (!calculation_option_arguments(mode, today, now, arithmetic, financial, seed, mode_value,
                                      arguments.options))
        return std::nullopt;
    arguments.mode = static_cast<service::RecalculationMode>(mode_value);
    return arguments;
}

// The three phases of one calculation request; `install` runs on the guarded state (the
// session's install, then whatever the caller answers with), in the same hold of the lock.
template <class Install>
auto run_request(PyObject* self, const CalculationArguments& arguments, Install install)
    -> decltype(install(std::declval<service::SessionState&>(),
                        std::declval<service::CalculationRun>())) {
    using Result = decltype(install(std::declval<service::SessionState&>(),
                                    std::declval<service::CalculationRun>()));
    auto plan = with_session(self, [&](service::SessionState& state) {
        return service::run_calculation(state, arguments.mode, arguments.options);
    });
    if (!plan) return std::unexpected(std::move(plan.error()));
    const std::uint64_t request_id = plan->request_id;
    return detached([&]() -> Result {
        auto run = service::run_calculation_plan(std::move(*plan));
        if (!run) {
            auto cleared = with_session_waiting(
                self,
                [&](service::SessionState& state) -> std::expected<void, interop::InteropError> {
                    service::clear_finished_calculation(state, request_id);
                    return {};
                });
            return std::unexpected(cleared ? std::move(run.error()) : std::move(cleared.error()));
        }
        return with_session_waiting(self, [&](service::SessionState& state) -> Result {
            return install(state, std::move(*run));
        });
    });
}

}  // namespace

PyObject* workbook_calculate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"today_serial",         "now_serial",
                                         "arithmetic_semantics", "financial_solver_semantics",
                                         "random_seed",          nullptr};
        PyObject *today = nullptr, *now = nullptr, *arithmetic = nullptr, *financial = nullptr,
                 *seed = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOO:calculate",
                                         const_cast<char**>(keywords), &today, &now, &arithmetic,
                                         &financial, &seed))
            return nullptr;
        auto arguments = calculation_arguments(nullptr, today, now, arithmetic, financial, seed);
        if (!arguments) return nullptr;
        // The summary answers calculate, so no report of the changed cells is built.
        return result_or_raise(
            run_request(self, *arguments, service::install_calculation_for_summary),
            calculation_summary_dict);
    });
}

PyObject* workbook_recalculate(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"mode",
                                         "today_serial",
                                         "now_serial",
                                         "arithmetic_semantics",
                                         "financial_solver_semantics",
                                         "random_seed",
                                         nullptr};
        PyObject *mode = nullptr, *today = nullptr, *now = nullptr, *arithmetic = nullptr,
                 *financial = nullptr, *seed = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOO:recalculate",
                                         const_cast<char**>(keywords), &mode, &today, &now,
                                         &arithmetic, &financial, &seed))
            return nullptr;
        auto arguments = calculation_arguments(mode, today, now, arithmetic, financial, seed);
        if (!arguments) return nullptr;
        return result_or_raise(run_request(self, *arguments, service::install_calculation),
                               calculation_report_dict);
    });
}

}  // namespace gridmint::bindings::python
