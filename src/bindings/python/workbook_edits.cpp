// The Workbook methods that change the workbook: the five setters, set_formula,
// clear_cell, add_sheet, rename_sheet and the two batch methods. Each converts its
// arguments, tries the session lock while attached (a busy workbook is refused at once,
// never waited for), makes one service edit, and builds its result after the lock is
// released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/python/batch_objects.hpp"
#include "bindings/python/result_dicts.hpp"
#include "bindings/python/workbook_object.hpp"
#include "interop/requests.hpp"
#include "interop/service/edit.hpp"

namespace gridmint::bindings::python {

namespace {

using Value = interop::WritableCellValueDto;

// Holds the converted texts rather than the Python objects, so the edit lambdas can capture a cell
// by reference and use it under the session lock without going back to the interpreter.
struct CellArguments {
    std::string sheet;
    std::string address;
};

// Parses `sheet`, `address` and, when `value_name` is given, one more parameter.
bool parse_cell_call(PyObject* args, PyObject* kwargs, const char* format, const char* value_name,
                     CellArguments& cell, PyObject*& value_object) {
    // Built on each call because its third entry varies. With a null `value_name` that entry ends
    // the list early, so the parser sees just `sheet` and `address`.
    const char* keywords[] = {"sheet", "address", value_name, nullptr};
    PyObject *sheet_object = nullptr, *address_object = nullptr;
    // The parser is variadic and the compiler does not match the pointers to `format`, so the two
    // must agree: an "OO" format goes with a null `value_name`, "OOO" with a name. The objects it
    // stores are borrowed references, not to be released here.
    const bool parsed =
        value_name == nullptr
            ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                          &sheet_object, &address_object)
            : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                          &sheet_object, &address_object, &value_object);
    if (!parsed) return false;
    // The sheet is converted before the address, so when both are wrong the error raised is the
    // one about `sheet`.
    auto sheet = text_argument(sheet_object, "sheet");
    if (!sheet) return false;
    auto address = text_argument(address_object, "address");
    if (!address) return false;
    // Assigned only once both texts are converted; on a false return `cell` is as the caller left
    // it.
    cell = CellArguments{std::move(*sheet), std::move(*address)};
    return true;
}

// The lambda moves `value` into the edit, so it is good for a single run. The edit's outcome
// becomes None or an exception only after with_session has returned and the lock is free.
PyObject* write_value(PyObject* self, CellArguments& cell, Value value) {
    return none_or_raise(with_session(self, [&](service::SessionState& state) {
        return service::edit::set_cell_value(state, cell.sheet, cell.address, std::move(value));
    }));
}

// A setter whose value is converted by `convert` (none with the Python error set).
template <class Convert>
PyObject* setter(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                 Convert convert) {
    return guarded([&]() -> PyObject* {
        CellArguments cell;
        PyObject* value_object = nullptr;
        if (!parse_cell_call(args, kwargs, format, "value", cell, value_object)) return nullptr;
        // Conversion comes after the cell's own arguments and before write_value takes the lock,
        // so a bad value is reported last and leaves the workbook untouched.
        std::optional<Value> value = convert(value_object);
        if (!value) return nullptr;
        return write_value(self, cell, std::move(*value));
    });
}

// The shared frame of both batch methods. It has no `self` parameter: `apply` captures it, takes
// the session lock and returns the receipt or the error.
template <class Batch, class Apply>
PyObject* batch_method(PyObject* args, PyObject* kwargs, const char* format,
                       std::optional<Batch> (*batch_argument)(PyObject*), Apply apply) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"expected_revision", "changes", nullptr};
        PyObject *revision_object = nullptr, *changes_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords),
                                         &revision_object, &changes_object))
            return nullptr;
        // The revision is converted first, so a bad one is refused before the list of changes,
        // which may be long, is converted at all.
        auto revision = revision_or_cursor_argument(revision_object);
        if (!revision) return nullptr;
        std::optional<Batch> batch = batch_argument(changes_object);
        if (!batch) return nullptr;
        // `apply` has returned, and its lock is released, before the receipt is turned into a
        // dict. Both batch versions share edit_receipt_dict, which adds `changed_table_ids` only
        // for a version 2 receipt.
        return result_or_raise(apply(*revision, std::move(*batch)), edit_receipt_dict);
    });
}

}  // namespace

// Has no value to convert, so it bypasses `setter` and calls write_value itself. It writes a Blank
// value through set_cell_value, whereas workbook_clear_cell makes a different edit and reports a
// bool.
PyObject* workbook_set_blank(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        CellArguments cell;
        PyObject* unused = nullptr;
        if (!parse_cell_call(args, kwargs, "OO:set_blank", nullptr, cell, unused)) return nullptr;
        return write_value(self, cell, Value{Value::Blank{}});
    });
}

PyObject* workbook_set_number(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The text after the colon is the method name the interpreter puts in its argument errors; the
    // three O's stand for sheet, address and value.
    return setter(self, args, kwargs, "OOO:set_number",
                  [](PyObject* value) -> std::optional<Value> {
                      auto number = number_argument(value);
                      if (!number) return std::nullopt;
                      return Value{Value::Number{*number}};
                  });
}

// The text is stored as given, with no parsing here: "12" becomes Text "12", not Number 12.
PyObject* workbook_set_text(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setter(self, args, kwargs, "OOO:set_text", [](PyObject* value) -> std::optional<Value> {
        auto text = text_argument(value, "value");
        if (!text) return std::nullopt;
        return Value{Value::Text{std::move(*text)}};
    });
}

PyObject* workbook_set_logical(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setter(self, args, kwargs, "OOO:set_logical",
                  [](PyObject* value) -> std::optional<Value> {
                      auto flag = flag_argument(value, "value");
                      if (!flag) return std::nullopt;
                      return Value{Value::Logical{*flag}};
                  });
}

// Takes a str just as set_text does and differs only in the alternative it builds. The error text
// is not checked here but passed on to the service edit.
PyObject* workbook_set_error(PyObject* self, PyObject* args, PyObject* kwargs) {
    return setter(self, args, kwargs, "OOO:set_error", [](PyObject* value) -> std::optional<Value> {
        auto text = text_argument(value, "value");
        if (!text) return std::nullopt;
        return Value{Value::Error{std::move(*text)}};
    });
}

PyObject* workbook_set_formula(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"sheet", "address", "formula", "dynamic_range", nullptr};
        PyObject *sheet_object = nullptr, *address_object = nullptr, *formula_object = nullptr;
        PyObject* range_object = nullptr;
        // After "|" arguments are optional and after "$" they are keyword-only, so `dynamic_range`
        // must be named; a fourth positional argument raises TypeError. When it is omitted,
        // `range_object` stays null.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$O:set_formula",
                                         const_cast<char**>(keywords), &sheet_object,
                                         &address_object, &formula_object, &range_object))
            return nullptr;
        auto sheet = text_argument(sheet_object, "sheet");
        if (!sheet) return nullptr;
        auto address = text_argument(address_object, "address");
        if (!address) return nullptr;
        auto formula = text_argument(formula_object, "formula");
        if (!formula) return nullptr;
        // Tells two successes apart: an empty `range` means a failed conversion, while a filled
        // one with `has_range` false means that no range was given.
        bool has_range = false;
        auto range = optional_text_argument(range_object, "dynamic_range", has_range);
        if (!range) return nullptr;
        // Stays empty when no range was given, which the edit can tell from an empty string. It is
        // only a view, so `range` must stay alive and unchanged until with_session returns.
        std::optional<std::string_view> dynamic_range;
        if (has_range) dynamic_range = *range;
        return none_or_raise(with_session(self, [&](service::SessionState& state) {
            return service::edit::set_formula(state, *sheet, *address, *formula, dynamic_range);
        }));
    });
}

PyObject* workbook_clear_cell(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        CellArguments cell;
        PyObject* unused = nullptr;
        if (!parse_cell_call(args, kwargs, "OO:clear_cell", nullptr, cell, unused)) return nullptr;
        // The edit's bool becomes Python's True or False, so a False from it is an ordinary result
        // and not an exception.
        return result_or_raise(with_session(self,
                                            [&](service::SessionState& state) {
                                                return service::edit::clear_cell(state, cell.sheet,
                                                                                 cell.address);
                                            }),
                               [](bool existed) { return PyBool_FromLong(existed); });
    });
}

PyObject* workbook_add_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"name", nullptr};
        PyObject* name_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_sheet", const_cast<char**>(keywords),
                                         &name_object))
            return nullptr;
        auto name = text_argument(name_object, "name");
        if (!name) return nullptr;
        // Returns the id from the edit as a Python int. An unsigned long has at least 32 bits on
        // every platform, so even 4294967295 converts without loss.
        return result_or_raise(with_session(self,
                                            [&](service::SessionState& state) {
                                                return service::edit::add_sheet(state, *name);
                                            }),
                               [](std::uint32_t id) { return PyLong_FromUnsignedLong(id); });
    });
}

PyObject* workbook_rename_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // These strings are the parameter names Python callers may use, so changing one breaks
        // calls such as rename_sheet(current_name=..., new_name=...).
        static const char* keywords[] = {"current_name", "new_name", nullptr};
        PyObject *current_object = nullptr, *new_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:rename_sheet",
                                         const_cast<char**>(keywords), &current_object,
                                         &new_object))
            return nullptr;
        auto current_name = text_argument(current_object, "current_name");
        if (!current_name) return nullptr;
        auto new_name = text_argument(new_object, "new_name");
        if (!new_name) return nullptr;
        return none_or_raise(with_session(self, [&](service::SessionState& state) {
            return service::edit::rename_sheet(state, *current_name, *new_name);
        }));
    });
}

// Capturing `self` by reference is sound because batch_method calls the lambda before it returns
// and does not keep it.
PyObject* workbook_apply_changes(PyObject* self, PyObject* args, PyObject* kwargs) {
    return batch_method<interop::EditBatchDto>(
        args, kwargs, "OO:apply_changes", edit_batch_argument,
        [&](std::uint64_t revision, interop::EditBatchDto batch) {
            return with_session(self, [&](service::SessionState& state) {
                return service::edit::apply_changes(state, revision, std::move(batch));
            });
        });
}

// Differs from workbook_apply_changes only in the batch type, its converter and the service edit;
// the keywords and the order of checks are the same.
PyObject* workbook_apply_changes_v2(PyObject* self, PyObject* args, PyObject* kwargs) {
    return batch_method<interop::EditBatchV2Dto>(
        args, kwargs, "OO:apply_changes_v2", edit_batch_v2_argument,
        [&](std::uint64_t revision, interop::EditBatchV2Dto batch) {
            return with_session(self, [&](service::SessionState& state) {
                return service::edit::apply_changes_v2(state, revision, std::move(batch));
            });
        });
}

}  // namespace gridmint::bindings::python
