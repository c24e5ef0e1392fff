// preview_changes, preview_changes_page, commit_preview and discard_preview. A preview is
// registered as a long operation (close cancels it) and runs its three phases detached:
// begin and finish under the waiting lock, the report with no lock. Its report is turned
// into Python objects while attached, between the run and the finish, and returned only
// once the finish has published it. Pages, commits and discards are one detached step
// under the waiting lock. Reports reach Python as json.loads of their contract JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/python/batch_objects.hpp"
#include "bindings/python/result_dicts.hpp"
#include "bindings/python/workbook_object.hpp"
#include "interop/reports.hpp"
#include "interop/requests.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/preview.hpp"

namespace gridmint::bindings::python {

namespace {

// Holds all the input of one preview as C++ values, converted before the operation is registered,
// so the detached phases need no Python object. The batch is moved out when the preview begins,
// which makes the struct good for one call only.
struct PreviewArguments {
    std::uint64_t expected_revision = 0;
    interop::EditBatchV2Dto batch;
    service::RecalculationMode mode = service::RecalculationMode::Auto;
    interop::CalculationOptionsDto options;
};

// The position of a word here is its index in the found array of preview_arguments, which unpacks
// slots 0 to 5 by number. A word added or moved here needs the same change there.
constexpr std::string_view option_keys[] = {"mode",
                                            "today_serial",
                                            "now_serial",
                                            "arithmetic_semantics",
                                            "financial_solver_semantics",
                                            "random_seed"};

// The two named parameters, by position or by name, and every other keyword as an option.
bool split_preview_call(PyObject* args, PyObject* kwargs, PyObject* (&named)[2], PyRef& options) {
    // Same order as the slots of named: index 0 is the revision, index 1 the changes.
    static const char* names[] = {"expected_revision", "changes"};
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > 2) {
        PyErr_Format(PyExc_TypeError,
                     "preview_changes() takes at most 2 positional arguments (%zd given)", given);
        return false;
    }
    // A copy, because the two named parameters are deleted from it below and the caller's
    // dictionary must stay as it was. Without kwargs an empty dictionary stands in, so the lookups
    // and the later walk need no null case.
    options = PyRef(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!options) return false;
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* by_name = PyDict_GetItemString(options.get(), names[i]);  // borrowed
        // With preview_changes(3, c, expected_revision=3) two arguments are given by position, so
        // at i = 0 both sources are present and the error names position 1.
        if (i < given && by_name) {
            PyErr_Format(PyExc_TypeError,
                         "argument for preview_changes() given by name ('%s') and position (%zd)",
                         names[i], i + 1);
            return false;
        }
        // Both sources are borrowed and live as long as the call's own arguments. With
        // preview_changes(3, changes=c), given is 1: slot 0 comes from the tuple and slot 1 from
        // the dictionary.
        named[i] = i < given ? PyTuple_GET_ITEM(args, i) : by_name;
        if (!named[i]) {
            PyErr_Format(PyExc_TypeError,
                         "preview_changes() missing required argument '%s' (pos %zd)", names[i],
                         i + 1);
            return false;
        }
        // The caller's kwargs keep the object alive once the copy lets it go.
        if (by_name && PyDict_DelItemString(options.get(), names[i]) < 0) return false;
    }
    // What is left in options is whatever was not one of the two names. Unknown words are still
    // among them; preview_arguments refuses those.
    return true;
}

// Option keys in dictionary order; then the three words must be text; then the checks in
// their order: mode, today_serial, now_serial, arithmetic, financial solver, random seed.
std::optional<PreviewArguments> preview_arguments(PyObject* revision, PyObject* changes,
                                                  PyObject* options) {
    // The revision is converted first, then the changes, then the options, so a call with several
    // bad arguments reports the first of them in that order.
    PreviewArguments arguments;
    auto expected = revision_or_cursor_argument(revision);
    if (!expected) return std::nullopt;
    arguments.expected_revision = *expected;
    auto batch = edit_batch_v2_argument(changes);
    if (!batch) return std::nullopt;
    arguments.batch = std::move(*batch);

    PyObject *key = nullptr, *value = nullptr;
    // A slot stays null when its keyword was not given, and that null is passed on to the option
    // conversion.
    PyObject* found[std::size(option_keys)] = {};
    // PyDict_Next lends its references and needs a dictionary that does not change during the
    // walk. The values kept in found are therefore valid only while options holds them.
    for (Py_ssize_t at = 0; PyDict_Next(options, &at, &key, &value);) {
        if (!PyUnicode_Check(key)) {
            raise_interop_error(interop::change_payload_invalid_error(""));
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        // The buffer belongs to the key object, so word may be used as long as the dictionary
        // keeps the key. Text that has no UTF-8 form, such as a lone surrogate, returns null with
        // the interpreter's error already set.
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) return std::nullopt;
        const std::string_view word(utf8, static_cast<std::size_t>(size));
        // A linear search that ends at the array size when nothing matches. The key now_serial
        // stops at 2 and fills found[2]; a misspelt nowserial runs to 6 and is refused by name.
        std::size_t index = 0;
        while (index < std::size(option_keys) && option_keys[index] != word) ++index;
        if (index == std::size(option_keys)) {
            raise_interop_error(interop::change_payload_invalid_error(std::string(word)));
            return std::nullopt;
        }
        found[index] = value;
    }
    PyObject *mode = found[0], *today = found[1], *now = found[2], *arithmetic = found[3],
             *financial = found[4], *seed = found[5];
    // Pairs each word option with its own error, in the order the errors are reported. Passing
    // None explicitly counts as given and is refused here as not text, while a keyword left out is
    // null and passes.
    const std::pair<PyObject*, interop::InteropError (*)()> words[] = {
        {mode, interop::calculation_mode_invalid_error},
        {arithmetic, interop::arithmetic_semantics_invalid_error},
        {financial, interop::financial_solver_semantics_invalid_error},
    };
    for (const auto& [object, error] : words)
        if (object && !PyUnicode_Check(object)) {
            raise_interop_error(error());
            return std::nullopt;
        }

    // The conversion takes the mode as a plain byte, and the cast after it relies on that byte
    // being a RecalculationMode value.
    std::uint8_t mode_value = 0;
    if (!calculation_option_arguments(mode, today, now, arithmetic, financial, seed, mode_value,
                                      arguments.options))
        return std::nullopt;
    arguments.mode = static_cast<service::RecalculationMode>(mode_value);
    return arguments;
}

// Removes the operation from the registry on every path.
class OperationScope {
public:
    // Keeps a reference to the handle, so the scope must end before the Workbook object does.
    // Within a method call this holds, because the caller keeps self alive.
    OperationScope(Handle& handle, common::OperationHandle operation)
        : handle_(handle), operation_(std::move(operation)) {}
    // A copy would end the same operation a second time from its own destructor.
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    ~OperationScope() { handle_.end_operation(operation_); }
    const interop::CancellationTokenRef& token() const { return operation_.token; }

private:
    Handle& handle_;
    common::OperationHandle operation_;
};

// After a failed run or conversion: releases the request's token under the waiting lock.
std::expected<void, interop::InteropError> release_request(PyObject* self,
                                                           std::uint64_t request_id) {
    // Must be called with the interpreter attached, since detached gives it up and takes it back.
    // The result carries an error only when the lock is refused.
    return detached([&] {
        return with_session_waiting(
            self, [&](service::SessionState& state) -> std::expected<void, interop::InteropError> {
                service::clear_finished_calculation(state, request_id);
                return {};
            });
    });
}

// Serves the report types that have a serialize member. Must run attached, because json_loads
// builds Python objects; a null result leaves the interpreter's error set.
template <class Report>
PyObject* report_objects(const Report& report) {
    std::string text;
    report.serialize(text);
    return json_loads(text);
}

// The commit record is written by a free function and not by a member, so the template above does
// not fit it.
PyObject* commit_objects(const interop::PreviewCommitDto& commit) {
    std::string text;
    interop::serialize(commit, text);
    return json_loads(text);
}

}  // namespace

PyObject* workbook_preview_changes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        PyObject* named[2] = {nullptr, nullptr};
        PyRef options;
        if (!split_preview_call(args, kwargs, named, options)) return nullptr;
        std::optional<PreviewArguments> arguments =
            preview_arguments(named[0], named[1], options.get());
        if (!arguments) return nullptr;

        // Registered only after the arguments have passed, so a bad argument leaves no trace in
        // the registry. A refusal becomes the closed error for a closed session and the
        // unavailable error otherwise.
        auto operation = handle_of(self).begin_operation();
        if (!operation) {
            raise_interop_error(refusal_error(operation.error()));
            return nullptr;
        }
        // Lives until the method returns, so the token stays registered through the run, the
        // conversion and the finish.
        OperationScope scope(handle_of(self), std::move(*operation));

        // The lock is awaited while detached. Waiting with the interpreter held would stop the
        // other Python threads, and could deadlock if the lock's holder needed the interpreter to
        // go on.
        auto begun = detached([&] {
            return with_session_waiting(self, [&](service::SessionState& state) {
                // The batch is moved away here and must not be read afterwards.
                return service::begin_preview_changes(state, arguments->expected_revision,
                                                      std::move(arguments->batch), arguments->mode,
                                                      arguments->options, scope.token());
            });
        });
        if (!begun) {
            raise_interop_error(begun.error());
            return nullptr;
        }
        // Copied now because the next statement moves the plan away, and both failure paths below
        // still need the id to release the request.
        const std::uint64_t request_id = begun->request_id;
        auto run = detached([&] { return service::run_preview_transaction(std::move(*begun)); });
        if (!run) {
            // The lock's own refusal replaces the run's error.
            auto released = release_request(self, request_id);
            raise_interop_error(released ? run.error() : released.error());
            return nullptr;
        }

        // Converted before the finish because that step takes the whole run by move, and the
        // changes with it.
        PyRef objects(report_objects(run->changes));
        if (!objects) {
            // The interpreter's error stays, unless the lock refuses.
            PyObject *type, *value, *traceback;
            // Fetching clears the error indicator and hands over three references; restoring gives
            // them back, so none is released by hand. Meanwhile the release can detach and attach
            // again with no error pending.
            PyErr_Fetch(&type, &value, &traceback);
            auto released = release_request(self, request_id);
            PyErr_Restore(type, value, traceback);
            if (!released) {
                // Drops the error just restored, along with its references, so that the lock's
                // refusal is the one Python sees.
                PyErr_Clear();
                raise_interop_error(released.error());
            }
            return nullptr;
        }

        auto finished = detached([&] {
            return with_session_waiting(self, [&](service::SessionState& state) {
                return service::finish_preview_changes(state, std::move(*run));
            });
        });
        if (!finished) {
            // The objects already built are dropped with their PyRef on this return, so Python
            // gets no report of an unfinished preview.
            raise_interop_error(finished.error());
            return nullptr;
        }
        // Gives up ownership without a decrement; the reference becomes the caller's.
        return objects.release();
    });
}

// The section must be text before the id is looked at, but its word is checked only after the id.
// A bad id is therefore reported ahead of an unknown section word.
PyObject* workbook_preview_changes_page(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"preview_id", "section", "cursor", "limit", nullptr};
        // An omitted cursor and an explicit None are the same thing here. The section starts as
        // null, so that its absence can be told apart.
        PyObject *id_object = nullptr, *section_object = nullptr, *cursor_object = Py_None,
                 *limit_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:preview_changes_page",
                                         const_cast<char**>(keywords), &id_object, &section_object,
                                         &cursor_object, &limit_object))
            return nullptr;
        // The format string puts the keyword-only arguments after the optional marker, so the
        // parser accepts a call without a section and the check has to be made by hand.
        if (section_object == nullptr) {
            PyErr_SetString(
                PyExc_TypeError,
                "preview_changes_page() missing required keyword-only argument: 'section'");
            return nullptr;
        }
        auto section_word = text_argument(section_object, "section");
        if (!section_word) return nullptr;
        auto preview_id = revision_or_cursor_argument(id_object);
        if (!preview_id) return nullptr;
        std::optional<service::TransactionSection> section =
            service::transaction_section_from_word(*section_word);
        if (!section) {
            raise_interop_error(interop::preview_section_invalid_error());
            return nullptr;
        }
        std::optional<interop::PreviewCursorDto> cursor;
        if (cursor_object != Py_None) {
            // The cursor goes through JSON text so that the record's own decoder checks it. An
            // object that cannot be written as JSON keeps the error of json_dumps; valid JSON that
            // is not a cursor gets the cursor error.
            std::optional<std::string> text = json_dumps(cursor_object);
            if (!text) return nullptr;
            auto decoded = interop::PreviewCursorDto::from_json(*text);
            if (!decoded) {
                raise_interop_error(interop::preview_cursor_invalid_error());
                return nullptr;
            }
            cursor = std::move(*decoded);
        }
        auto limit = page_limit_argument(limit_object);
        if (!limit) return nullptr;
        auto page = detached([&] {
            return with_session_waiting(self, [&](service::SessionState& state) {
                return service::query::preview_page(state, *preview_id, *section, cursor, *limit);
            });
        });
        // The detached step is over at this point, so the conversion runs with the interpreter
        // attached and the session lock released.
        return result_or_raise(std::move(page), report_objects<interop::PreviewPageDto>);
    });
}

PyObject* workbook_commit_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"preview_id", nullptr};
        PyObject* id_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:commit_preview",
                                         const_cast<char**>(keywords), &id_object))
            return nullptr;
        auto preview_id = revision_or_cursor_argument(id_object);
        if (!preview_id) return nullptr;
        // Waits for the lock where the short queries would be refused, so a commit made while
        // another thread holds the session goes ahead once it is free.
        auto commit = detached([&] {
            return with_session_waiting(self, [&](service::SessionState& state) {
                return service::edit::commit_preview(state, *preview_id);
            });
        });
        return result_or_raise(std::move(commit), commit_objects);
    });
}

PyObject* workbook_discard_preview(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"preview_id", nullptr};
        PyObject* id_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:discard_preview",
                                         const_cast<char**>(keywords), &id_object))
            return nullptr;
        auto preview_id = revision_or_cursor_argument(id_object);
        if (!preview_id) return nullptr;
        // Success has no value to convert, so Python receives None.
        return none_or_raise(detached([&] {
            return with_session_waiting(self, [&](service::SessionState& state) {
                return service::edit::discard_preview(state, *preview_id);
            });
        }));
    });
}

}  // namespace gridmint::bindings::python
