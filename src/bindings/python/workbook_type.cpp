/*
 * Defines the Python type gridmint._native.Workbook, from the creators that open a session to the
 * deallocator that releases it. The static methods create, open_path and from_bytes obtain a
 * session state and pass it to new_workbook_object, whose instance then owns the handle for the
 * rest of its life. The session methods here follow one path: check the arguments, make one
 * service call through with_session, and turn the result into Python objects or an error. That
 * guard does not wait, so a busy session gives an error at once. Summary, range reading, saving
 * and packaging release the interpreter during the service call; changes_since and the two
 * calculation queries keep it. Closing goes straight to the handle.
 */
#include "bindings/python/workbook_type.hpp"

#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "bindings/python/result_dicts.hpp"
#include "bindings/python/workbook_object.hpp"
#include "interop/service/calculation_requests.hpp"
#include "interop/service/query.hpp"
#include "interop/service/save.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::bindings::python {

namespace {

// Takes over a session state and wraps it in a new instance.
PyObject* new_workbook_object(service::SessionState state) {
    // Held by a unique_ptr until the instance exists, so a failed allocation or an exception
    // destroys the session and does not leak it.
    auto handle = std::make_unique<Handle>(std::move(state));
    // The pointer is used as borrowed: no reference to it is released here.
    auto* type = reinterpret_cast<PyTypeObject*>(workbook_type());
    if (type == nullptr)
        throw std::logic_error("the Workbook type must exist once the module is executed");
    // Allocation fills the instance with zeros, so its handle is null until it is set below, and
    // takes the reference to the heap type that workbook_dealloc gives back.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;  // the handle and its session go with it
    // Ownership passes from the unique_ptr to the instance. No step that can fail comes after
    // this, so the handle has one owner at every moment.
    reinterpret_cast<WorkbookObject*>(self)->handle = handle.release();
    return self;
}

// The shared end of open_path and from_bytes. It must run attached, since both outcomes use the
// interpreter: one sets an exception, the other allocates the instance.
PyObject* opened_or_raise(std::expected<service::SessionState, interop::InteropError> opened) {
    if (!opened) {
        raise_interop_error(opened.error());
        return nullptr;
    }
    return new_workbook_object(std::move(*opened));
}

// A new session needs no input and yields a state directly, so there is no service error to
// convert, unlike the two methods that open existing data.
PyObject* workbook_create(PyObject*, PyObject*) {
    return guarded([] { return new_workbook_object(service::new_session_state()); });
}

PyObject* workbook_open_path(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", "read_limits", nullptr};
        PyObject* path_object = nullptr;
        PyObject* limits_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:open_path",
                                         const_cast<char**>(keywords), &path_object,
                                         &limits_object))
            return nullptr;
        // The path is checked before the limits, so a call with both wrong reports the path.
        auto path = path_argument(path_object, "path");
        if (!path) return nullptr;
        // The object is null when read_limits was left out, and is handed over as it is.
        auto settings = read_limits_argument(limits_object);
        if (!settings) return nullptr;
        // The optional lets the result be built inside the detached block and outlive it, without
        // a default value having to be made first.
        std::optional<std::expected<service::SessionState, interop::InteropError>> opened;
        {
            // Opening can be slow, so other Python threads run meanwhile. No session lock is
            // needed, because no other thread can know of a session that is still being built. The
            // closing brace takes the interpreter back before the result is converted.
            Detached detached;
            opened.emplace(service::open_workbook_path(std::filesystem::path(std::move(*path)),
                                                       service::read_limits_with(*settings)));
        }
        return opened_or_raise(std::move(*opened));
    });
}

PyObject* workbook_from_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"bytes", "read_limits", nullptr};
        PyObject* bytes_object = nullptr;
        PyObject* limits_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:from_bytes",
                                         const_cast<char**>(keywords), &bytes_object,
                                         &limits_object))
            return nullptr;
        // The call's own arguments keep the source object alive while its content is read detached
        // below.
        auto bytes = bytes_argument(bytes_object, "bytes");
        if (!bytes) return nullptr;
        auto settings = read_limits_argument(limits_object);
        if (!settings) return nullptr;
        std::optional<std::expected<service::SessionState, interop::InteropError>> opened;
        {
            Detached detached;
            // Worked out once and kept in a local because the service call needs it twice: the
            // archive size limit on its own and the complete set of limits.
            const auto limits = service::read_limits_with(*settings);
            opened.emplace(service::open_workbook_bytes(*bytes, limits.max_archive_bytes, limits));
        }
        return opened_or_raise(std::move(*opened));
    });
}

// Asks the handle and not the session guard, so the attribute gives an answer and not an error on
// a closed workbook.
PyObject* workbook_closed(PyObject* self, void*) {
    return PyBool_FromLong(handle_of(self).is_closed());
}

// Does not pass through with_session, so a guard refusal cannot turn closing into an error here.
PyObject* workbook_close(PyObject* self, PyObject*) {
    return guarded([&] {
        handle_of(self).close();
        return Py_NewRef(Py_None);
    });
}

// A closed workbook is refused before the with body starts. Otherwise the same object is returned
// with a new reference, so the name after as is the workbook itself.
PyObject* workbook_enter(PyObject* self, PyObject*) {
    if (handle_of(self).is_closed()) {
        raise_interop_error(interop::session_closed_error());
        return nullptr;
    }
    return Py_NewRef(self);
}

// The with statement passes three values, which must be accepted but are not used: the workbook is
// closed whether or not the body raised.
PyObject* workbook_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"_exception_type", "_exception", "_traceback", nullptr};
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords),
                                         &type, &value, &traceback))
            return nullptr;
        handle_of(self).close();
        // None counts as false to the with statement, so an exception from the body goes on to the
        // caller after the close.
        return Py_NewRef(Py_None);
    });
}

PyObject* workbook_summary(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        // Declared outside the block because the conversion to a dictionary must wait until the
        // interpreter is held again.
        std::optional<std::expected<service::WorkbookSummaryDto, interop::InteropError>> summary;
        {
            Detached detached;
            // The lambda spells out its return type because with_session takes its own from it,
            // and that type must be able to carry the guard's refusal as an unexpected value.
            summary.emplace(with_session(
                self,
                [](service::SessionState& state)
                    -> std::expected<service::WorkbookSummaryDto, interop::InteropError> {
                    return service::query::summary(state);
                }));
        }
        // The guard ended inside with_session, so the session is already free for other threads
        // while the dictionary is built.
        return result_or_raise(std::move(*summary), summary_dict);
    });
}

// Arguments are converted in the order sheet, start, end, offset, limit, and the first failure is
// the one raised. All of it happens before the session is touched, so a bad argument is reported
// even on a closed workbook.
PyObject* workbook_read_range(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"sheet", "start", "end", "offset", "limit", nullptr};
        PyObject *sheet_object = nullptr, *start_object = nullptr, *end_object = nullptr;
        // Null means the keyword was left out; the page argument helpers receive that null and
        // settle what applies.
        PyObject *offset_object = nullptr, *limit_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OO:read_range",
                                         const_cast<char**>(keywords), &sheet_object, &start_object,
                                         &end_object, &offset_object, &limit_object))
            return nullptr;
        auto sheet = text_argument(sheet_object, "sheet");
        if (!sheet) return nullptr;
        auto start = text_argument(start_object, "start");
        if (!start) return nullptr;
        auto end = text_argument(end_object, "end");
        if (!end) return nullptr;
        auto offset = page_offset_argument(offset_object);
        if (!offset) return nullptr;
        auto limit = page_limit_argument(limit_object);
        if (!limit) return nullptr;
        std::optional<std::expected<service::ReadRangeRecordPage, interop::InteropError>> page;
        {
            // The conversions above are finished, so the service call reads their results and
            // calls nothing in the interpreter while detached.
            Detached detached;
            page.emplace(with_session(self, [&](service::SessionState& state) {
                return service::query::read_range_records(
                    state, service::ReadRangeRequest{*sheet, *start, *end, *offset, *limit});
            }));
        }
        return result_or_raise(std::move(*page), read_range_dict);
    });
}

PyObject* workbook_changes_since(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"cursor", "limit", nullptr};
        // An omitted cursor and None mean the same, whereas an omitted limit stays null for
        // page_limit_argument.
        PyObject *cursor_object = Py_None, *limit_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O:changes_since",
                                         const_cast<char**>(keywords), &cursor_object,
                                         &limit_object))
            return nullptr;
        // Both changes_since() and changes_since(None) ask from cursor 0; changes_since(7) passes
        // 7 on.
        std::uint64_t cursor = 0;
        if (cursor_object != Py_None) {
            auto converted = revision_or_cursor_argument(cursor_object);
            if (!converted) return nullptr;
            cursor = *converted;
        }
        auto limit = page_limit_argument(limit_object);
        if (!limit) return nullptr;
        // Runs with the interpreter held, which cannot deadlock on the session lock because
        // with_session only tries it. The guard is gone by the time result_or_raise converts the
        // page.
        return result_or_raise(with_session(self,
                                            [&](service::SessionState& state) {
                                                return service::query::changes_since(state, cursor,
                                                                                     *limit);
                                            }),
                               changes_since_dict);
    });
}

// Can reach a running request because the long methods evaluate without holding the session lock.
// During one of their short locked phases the attempt is refused with an error, which is not the
// same as a False answer, so a caller may have to try again.
PyObject* workbook_cancel_calculation(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return result_or_raise(
            with_session(
                self,
                [](service::SessionState& state) -> std::expected<bool, interop::InteropError> {
                    return service::cancel_active_calculation(state);
                }),
            [](bool answer) { return PyBool_FromLong(answer); });
    });
}

// The answer is a snapshot: the lock is released before Python sees it, so a calculation may start
// or end in between. A held lock raises an error and does not count as True.
PyObject* workbook_calculation_active(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        return result_or_raise(
            with_session(
                self,
                [](service::SessionState& state) -> std::expected<bool, interop::InteropError> {
                    return service::calculation_active(state);
                }),
            [](bool answer) { return PyBool_FromLong(answer); });
    });
}

PyObject* workbook_save(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", "invalidate_unavailable", "replace_existing",
                                         nullptr};
        // The flags default to the Py_False object and not to null, so flag_argument receives a
        // real object in each case. These are borrowed references and are not released.
        PyObject *path_object = nullptr, *invalidate_object = Py_False, *replace_object = Py_False;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:save", const_cast<char**>(keywords),
                                         &path_object, &invalidate_object, &replace_object))
            return nullptr;
        auto path = path_argument(path_object, "path");
        if (!path) return nullptr;
        auto invalidate = flag_argument(invalidate_object, "invalidate_unavailable");
        if (!invalidate) return nullptr;
        auto replace = flag_argument(replace_object, "replace_existing");
        if (!replace) return nullptr;
        std::optional<std::expected<interop::WriteReportDto, interop::InteropError>> report;
        {
            Detached detached;
            // The session lock is held for the whole save, though the interpreter is free. Other
            // threads keep running, but their calls through with_session on this workbook are
            // refused until the save ends.
            report.emplace(with_session(self, [&](service::SessionState& state) {
                return service::save_workbook_path(state, std::filesystem::path(*path), *invalidate,
                                                   *replace);
            }));
        }
        return result_or_raise(std::move(*report), write_report_dict);
    });
}

// Builds the package in memory under the session lock with the interpreter released, then makes
// the Python object once it is attached again.
PyObject* workbook_to_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"invalidate_unavailable", nullptr};
        PyObject* invalidate_object = Py_False;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:to_bytes", const_cast<char**>(keywords),
                                         &invalidate_object))
            return nullptr;
        auto invalidate = flag_argument(invalidate_object, "invalidate_unavailable");
        if (!invalidate) return nullptr;
        std::optional<std::expected<service::PackageBytes, interop::InteropError>> package;
        {
            Detached detached;
            package.emplace(with_session(self, [&](service::SessionState& state) {
                return service::package_to_bytes(state, *invalidate, false);
            }));
        }
        return result_or_raise(std::move(*package), [](const service::PackageBytes& built) {
            // Copies the buffer into a new bytes object, so the package may be destroyed on
            // return. For a large workbook both copies exist for a moment. An empty buffer gives
            // empty bytes.
            return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(built.bytes.data()),
                                             static_cast<Py_ssize_t>(built.bytes.size()));
        });
    });
}

// Each method's documentation is its text signature alone.
constexpr int keywords = METH_VARARGS | METH_KEYWORDS;

// Lets a function with three parameters sit in a table slot typed for two. The interpreter passes
// the third only when the entry's flags include METH_KEYWORDS, so an entry built with this must
// also carry the keywords flags; calling it with two arguments would be undefined behaviour.
template <class Function>
PyCFunction with_keywords(Function* function) {
    // The step through a plain function pointer keeps compilers from warning about a cast between
    // unlike signatures.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// In the order the type declares its methods. Each method's documentation is its text
// signature alone.
PyMethodDef workbook_methods[] = {
    {"calculate_targets", with_keywords(&workbook_calculate_targets), keywords,
     "calculate_targets($self, targets, **options)\n--\n\n"},
    {"create", &workbook_create, METH_NOARGS | METH_STATIC, "create()\n--\n\n"},
    {"open_path", with_keywords(&workbook_open_path), keywords | METH_STATIC,
     "open_path(path, *, read_limits=None)\n--\n\n"},
    {"from_bytes", with_keywords(&workbook_from_bytes), keywords | METH_STATIC,
     "from_bytes(bytes, *, read_limits=None)\n--\n\n"},
    {"close", &workbook_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", &workbook_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", with_keywords(&workbook_exit), keywords,
     "__exit__($self, _exception_type, _exception, _traceback)\n--\n\n"},
    {"summary", &workbook_summary, METH_NOARGS, "summary($self)\n--\n\n"},
    {"read_range", with_keywords(&workbook_read_range), keywords,
     "read_range($self, sheet, start, end, *, offset=None, limit=None)\n--\n\n"},
    {"values", with_keywords(&workbook_values), keywords,
     "values($self, sheet, start=None, end=None, *, dates=False)\n--\n\n"},
    {"inspect_defined_name", with_keywords(&workbook_defined_name_query), keywords,
     "inspect_defined_name($self, name, *, current_sheet=None)\n--\n\n"},
    {"function_usage", &workbook_function_usage, METH_NOARGS, "function_usage($self)\n--\n\n"},
    {"calculate", with_keywords(&workbook_calculate), keywords,
     "calculate($self, *, today_serial=None, now_serial=None, "
     "arithmetic_semantics=\"excel_near_zero\", "
     "financial_solver_semantics=\"excel_iteration_budget\", random_seed=None)\n--\n\n"},
    {"recalculate", with_keywords(&workbook_recalculate), keywords,
     "recalculate($self, *, mode=\"auto\", today_serial=None, now_serial=None, "
     "arithmetic_semantics=\"excel_near_zero\", "
     "financial_solver_semantics=\"excel_iteration_budget\", random_seed=None)\n--\n\n"},
    {"apply_changes", with_keywords(&workbook_apply_changes), keywords,
     "apply_changes($self, expected_revision, changes)\n--\n\n"},
    {"apply_changes_v2", with_keywords(&workbook_apply_changes_v2), keywords,
     "apply_changes_v2($self, expected_revision, changes)\n--\n\n"},
    {"preview_changes", with_keywords(&workbook_preview_changes), keywords,
     "preview_changes($self, expected_revision, changes, **options)\n--\n\n"},
    {"preview_changes_page", with_keywords(&workbook_preview_changes_page), keywords,
     "preview_changes_page($self, preview_id, *, section, cursor=None, limit=None)\n--\n\n"},
    {"commit_preview", with_keywords(&workbook_commit_preview), keywords,
     "commit_preview($self, preview_id)\n--\n\n"},
    {"discard_preview", with_keywords(&workbook_discard_preview), keywords,
     "discard_preview($self, preview_id)\n--\n\n"},
    {"changes_since", with_keywords(&workbook_changes_since), keywords,
     "changes_since($self, cursor=None, *, limit=None)\n--\n\n"},
    {"cancel_calculation", &workbook_cancel_calculation, METH_NOARGS,
     "cancel_calculation($self)\n--\n\n"},
    {"calculation_active", &workbook_calculation_active, METH_NOARGS,
     "calculation_active($self)\n--\n\n"},
    {"set_blank", with_keywords(&workbook_set_blank), keywords,
     "set_blank($self, sheet, address)\n--\n\n"},
    {"set_number", with_keywords(&workbook_set_number), keywords,
     "set_number($self, sheet, address, value)\n--\n\n"},
    {"set_text", with_keywords(&workbook_set_text), keywords,
     "set_text($self, sheet, address, value)\n--\n\n"},
    {"set_logical", with_keywords(&workbook_set_logical), keywords,
     "set_logical($self, sheet, address, value)\n--\n\n"},
    {"set_error", with_keywords(&workbook_set_error), keywords,
     "set_error($self, sheet, address, value)\n--\n\n"},
    {"set_formula", with_keywords(&workbook_set_formula), keywords,
     "set_formula($self, sheet, address, formula, *, dynamic_range=None)\n--\n\n"},
    {"set_values", with_keywords(&workbook_set_values), keywords,
     "set_values($self, sheet, start, rows)\n--\n\n"},
    {"clear_cell", with_keywords(&workbook_clear_cell), keywords,
     "clear_cell($self, sheet, address)\n--\n\n"},
    {"add_sheet", with_keywords(&workbook_add_sheet), keywords, "add_sheet($self, name)\n--\n\n"},
    {"rename_sheet", with_keywords(&workbook_rename_sheet), keywords,
     "rename_sheet($self, current_name, new_name)\n--\n\n"},
    {"to_bytes", with_keywords(&workbook_to_bytes), keywords,
     "to_bytes($self, *, invalidate_unavailable=False)\n--\n\n"},
    {"save", with_keywords(&workbook_save), keywords,
     "save($self, path, *, invalidate_unavailable=False, replace_existing=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null, which makes closed read-only: assigning to it from Python raises
// AttributeError. The entry of nulls ends the table.
PyGetSetDef workbook_getset[] = {
    {"closed", &workbook_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The order matters: read the type, delete the handle, free the instance, then drop the type
// reference. Each step uses something that a later one destroys.
void workbook_dealloc(PyObject* self) {
    // Fetched first because the instance's memory, and the type pointer in it, are gone after
    // tp_free.
    PyTypeObject* type = Py_TYPE(self);
    // Releasing the handle releases (and so closes) a session still present.
    delete reinterpret_cast<WorkbookObject*>(self)->handle;
    // Comes after the handle is deleted, since the pointer to the handle is stored in the memory
    // freed here.
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type own a reference to it
}

// The type keeps pointers to the method and attribute tables and does not copy them, so those
// arrays must live as long as the type; as namespace-scope objects they do. The zero entry ends
// the list.
PyType_Slot workbook_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&workbook_dealloc)},
    {Py_tp_methods, workbook_methods},
    {Py_tp_getset, workbook_getset},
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

// Returns the one shared type, creating it on first use. Callers get null with a Python error set
// when creation fails.
PyObject* workbook_type() {
    if (PyObject* existing = load_type(TypeCell::Workbook)) return existing;
    PyObject* created = PyType_FromSpec(&workbook_spec);
    // Nothing has been stored at this point, so a later call tries the creation again.
    if (created == nullptr) return nullptr;
    // Two callers could each find the cell empty and each create a type. The pointer returned from
    // here is the one to use, and it should not be assumed to be the one just created.
    return keep_first_type(TypeCell::Workbook, created);
}

}  // namespace gridmint::bindings::python
