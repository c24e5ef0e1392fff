// The Workbook methods that move plain Python values in bulk: values() lays a range out as
// rows of floats, texts, booleans, None and (when asked) dates and times, straight from the
// engine's cells, and set_values() writes such a block as one edit. Neither builds the
// dictionaries of read_range or apply_changes: a cell costs its list slot and its value.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/python/workbook_object.hpp"
#include "interop/date_values.hpp"
#include "interop/service/edit.hpp"
#include "interop/service/query.hpp"

// The interpreter's datetime interface, which needs Python.h (through workbook_object.hpp).
#include <datetime.h>

namespace gridmint::bindings::python {

namespace {

using CellKind = workbook::CellValue::Kind;
using FormatKind = workbook::NumberFormatKind;
using interop::CalendarDateTime;
using interop::MICROSECONDS_PER_DAY;

// The interpreter's datetime interface, looked up by each call that needs it (a capsule in
// the datetime module), so that nothing is kept between calls.
const PyDateTime_CAPI* datetime_api() {
    // On failure PyCapsule_Import returns null with the Python error already set, so callers only
    // have to pass the failure on.
    return static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
}

struct TimeOfDay {
    int hour, minute, second, microsecond;
};

// Splitting off whole seconds first keeps the rest within int, since a day has only 86,400 of
// them. For 45,296,000,007 the seconds are 45,296, which gives 12:34:56, and the remainder is 7
// microseconds. The hour stays within 0 to 23 only for input below one day.
TimeOfDay time_of_day(std::uint64_t microsecond) {
    const auto seconds = static_cast<int>(microsecond / 1'000'000);
    return {seconds / 3600, seconds / 60 % 60, seconds % 60,
            static_cast<int>(microsecond % 1'000'000)};
}

// ---- values() -------------------------------------------------------------------------------

// Makes the Python object of each value. Texts are made once per engine text among the
// recent ones (a cache of fixed size keyed by the text's address), so the cells that name one
// shared string share one str; the error literals once per call.
class ValueObjects {
public:
    ValueObjects(bool dates, workbook::DateSystem system) : dates_(dates), system_(system) {}
    // Drops the references the two caches own; objects already handed out have their own. It
    // changes reference counts, so it must run with the interpreter lock held.
    ~ValueObjects() {
        for (TextSlot& slot : texts_) Py_XDECREF(slot.object);
        for (PyObject* error : errors_) Py_XDECREF(error);
    }
    // A copy would hold the same raw pointers and release them a second time.
    ValueObjects(const ValueObjects&) = delete;
    ValueObjects& operator=(const ValueObjects&) = delete;

    // A new reference, or null with the Python error set.
    PyObject* make(const interop::service::ShownValue& value) {
        switch (value.kind) {
            case CellKind::Number:
                // Without `dates_` a date cell falls through to the plain float below, so the
                // caller sees its serial number.
                if (dates_ && (value.format_kind == FormatKind::Date ||
                               value.format_kind == FormatKind::Time ||
                               value.format_kind == FormatKind::DateTime))
                    return date_object(value.number, value.format_kind);
                return PyFloat_FromDouble(value.number);
            case CellKind::Text:
                return text(*value.text);
            case CellKind::Logical:
                return PyBool_FromLong(value.logical);
            case CellKind::Error:
                return error(value.error);
            case CellKind::Blank:
                break;
        }
        return Py_NewRef(Py_None);
    }

private:
    struct TextSlot {
        // Compared by address and never dereferenced. Null marks an unused slot, which no real
        // text can match.
        const std::string* key = nullptr;
        PyObject* object = nullptr;  // owned
    };

    // Each address maps to one slot, and a different text landing there simply replaces the
    // occupant. Equal texts stored at two addresses therefore yield two str objects. The lookup is
    // right only while the engine's strings stay in place for the lifetime of this object.
    PyObject* text(const std::string& value) {
        TextSlot& slot = texts_[std::hash<const void*>{}(&value) % texts_.size()];
        if (slot.key == &value) return Py_NewRef(slot.object);
        PyObject* made =
            PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
        // Returning before the slot is touched keeps its old key and object paired.
        if (made == nullptr) return nullptr;
        // The new str needs two references, one for the slot and one for the caller. The macro
        // stores the new pointer before releasing the old one, so the slot never points at a freed
        // object.
        Py_XSETREF(slot.object, Py_NewRef(made));
        slot.key = &value;
        return made;
    }

    PyObject* error(workbook::ErrorValue value) {
        // A reference to the array element, so that the assignment below fills the cache itself.
        // The enum value is the index, which requires the enumerators to match the positions in
        // `error_value_literals`.
        PyObject*& cached = errors_[static_cast<std::size_t>(value)];
        if (cached == nullptr) {
            const std::string_view literal = workbook::error_literal(value);
            cached = PyUnicode_FromStringAndSize(literal.data(),
                                                 static_cast<Py_ssize_t>(literal.size()));
            if (cached == nullptr) return nullptr;
        }
        return Py_NewRef(cached);
    }

    // A number under a date or time format; the number itself when its serial names no day
    // of the calendar (negative, past 9999-12-31, 1900-01-00 or 1900-02-29).
    PyObject* date_object(double serial, FormatKind kind) {
        // Looked up at the first date cell and then reused for the rest of this call, so a range
        // without dates never imports the datetime module.
        if (api_ == nullptr && (api_ = datetime_api()) == nullptr) return nullptr;
        // A time of day does not depend on the day the serial counts from, so this branch leaves
        // `system_` out.
        if (kind == FormatKind::Time) {
            auto microsecond = interop::serial_time_of_day(serial);
            if (!microsecond) return PyFloat_FromDouble(serial);
            const TimeOfDay t = time_of_day(*microsecond);
            return api_->Time_FromTime(t.hour, t.minute, t.second, t.microsecond, Py_None,
                                       api_->TimeType);
        }
        auto moment = interop::serial_date_time(serial, system_);
        if (!moment) return PyFloat_FromDouble(serial);
        const auto year = static_cast<int>(moment->year);
        const auto month = static_cast<int>(moment->month);
        const auto day = static_cast<int>(moment->day);
        // Any time part of the serial is dropped here, because a date object has no place for it.
        if (kind == FormatKind::Date) return api_->Date_FromDate(year, month, day, api_->DateType);
        const TimeOfDay t = time_of_day(moment->microsecond);
        return api_->DateTime_FromDateAndTime(year, month, day, t.hour, t.minute, t.second,
                                              t.microsecond, Py_None, api_->DateTimeType);
    }

    bool dates_;
    workbook::DateSystem system_;
    const PyDateTime_CAPI* api_ = nullptr;
    // Direct-mapped, so memory stays bounded however many different texts a range holds; the cost
    // of a collision is only that a str is made again.
    std::array<TextSlot, 1024> texts_{};
    std::array<PyObject*, std::size(workbook::error_value_literals)> errors_{};
};

// The rows of the range as lists.
PyObject* value_rows(const interop::service::RangeValues& range, bool dates) {
    PyRef rows(PyList_New(range.rows()));
    if (!rows) return nullptr;
    ValueObjects objects(dates, range.date_system());
    const std::uint32_t columns = range.columns();
    PyObject* row = nullptr;  // borrowed from `rows`
    std::uint32_t row_index = 0, column = 0;
    const bool done = range.visit_each([&](const interop::service::ShownValue& value) {
        if (column == 0) {
            row = PyList_New(columns);
            if (row == nullptr) return false;
            // PyList_SET_ITEM takes over the reference, so `rows` owns the new list before it has
            // any items. A later failure then frees everything built so far through `rows` alone.
            PyList_SET_ITEM(rows.get(), row_index, row);
        }
        PyObject* item = objects.make(value);
        if (item == nullptr) return false;  // the lists hold NULL where nothing was put yet
        PyList_SET_ITEM(row, column, item);
        if (++column == columns) {
            column = 0;
            ++row_index;
        }
        return true;
    });
    // The Python error was set by whichever call failed inside the visit; `rows` releases the
    // partial result on the way out.
    if (!done) return nullptr;
    return rows.release();
}

// ---- set_values() ---------------------------------------------------------------------------

// Turns Python values into block values. A str object met again gives the text made for it
// the first time (held, with the object, for the whole call).
class BlockReader {
public:
    // False with the Python error set.
    bool read(PyObject* value, interop::service::edit::BlockValue& out) {
        if (value == Py_None) return true;  // a blank
        // Has to precede the int test, which True and False would also pass and be written as 1
        // and 0.
        if (PyBool_Check(value)) {
            out.value = workbook::CellValue::logical(value == Py_True);
            return true;
        }
        if (PyFloat_Check(value)) {
            out.value = workbook::CellValue::number(PyFloat_AS_DOUBLE(value));
            return true;
        }
        if (PyLong_Check(value)) {
            const double number = PyLong_AsDouble(value);
            // -1.0 is both the failure mark and a legitimate result, so only a pending Python
            // error tells them apart. An int too large for a double fails here with OverflowError;
            // one beyond 2^53 may be rounded.
            if (number == -1.0 && PyErr_Occurred()) return false;
            out.value = workbook::CellValue::number(number);
            return true;
        }
        if (PyUnicode_Check(value)) return text(value, out);
        // Reached only by values that are none of the common types above, so plain blocks never
        // import datetime.
        if (api_ == nullptr && (api_ = datetime_api()) == nullptr) return false;
        // Tested before date: a datetime passes the date test too and would lose its time of day
        // there.
        if (PyObject_TypeCheck(value, api_->DateTimeType)) {
            out.date_kind = FormatKind::DateTime;
            out.date = calendar_day(value);
            out.date.microsecond = microsecond_of_day(
                PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
            return true;
        }
        if (PyObject_TypeCheck(value, api_->DateType)) {
            out.date_kind = FormatKind::Date;
            out.date = calendar_day(value);
            return true;
        }
        // Only the microsecond is filled in; the calendar fields of `out.date` keep their initial
        // values, as a time names no day.
        if (PyObject_TypeCheck(value, api_->TimeType)) {
            out.date_kind = FormatKind::Time;
            out.date.microsecond = microsecond_of_day(
                PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
            return true;
        }
        // Takes in types such as Decimal. A complex number also passes this check, but its float
        // conversion fails and the TypeError is passed on.
        if (PyNumber_Check(value)) {  // other numbers, through their float conversion
            const double number = PyFloat_AsDouble(value);
            if (number == -1.0 && PyErr_Occurred()) return false;
            out.value = workbook::CellValue::number(number);
            return true;
        }
        PyErr_Format(PyExc_TypeError,
                     "set_values() writes float, int, str, bool, None, datetime, date and time "
                     "values, not %.200s",
                     Py_TYPE(value)->tp_name);
        return false;
    }

private:
    struct HeldText {
        PyRef object;  // keeps the object, so that its address names it for the whole call
        workbook::CellValue::SharedText text;
    };

    bool text(PyObject* value, interop::service::edit::BlockValue& out) {
        // Looked up by object identity, not by content, so two equal but distinct str objects each
        // get an entry of their own.
        auto found = texts_.find(value);
        if (found == texts_.end()) {
            Py_ssize_t size = 0;
            // The UTF-8 buffer belongs to the str object and must not be freed here. The call
            // fails for a str that UTF-8 cannot encode, such as one with a lone surrogate.
            const char* bytes = PyUnicode_AsUTF8AndSize(value, &size);
            if (bytes == nullptr) return false;
            found = texts_
                        .emplace(value, HeldText{PyRef::borrow(value),
                                                 workbook::CellValue::SharedText::make(std::string(
                                                     bytes, static_cast<std::size_t>(size)))})
                        .first;
        }
        out.value = workbook::CellValue::shared_text(found->second.text);
        return true;
    }

    static CalendarDateTime calendar_day(PyObject* value) {
        return {static_cast<std::int32_t>(PyDateTime_GET_YEAR(value)),
                static_cast<std::uint32_t>(PyDateTime_GET_MONTH(value)),
                static_cast<std::uint32_t>(PyDateTime_GET_DAY(value)), 0};
    }

    // The inverse of time_of_day(): 12:34:56 and 7 microseconds become 45,296 seconds and then
    // 45,296,000,007. The widening comes before the multiplication by a million because a day in
    // microseconds does not fit 32 bits.
    static std::uint64_t microsecond_of_day(int hour, int minute, int second, int microsecond) {
        const auto seconds = static_cast<std::uint64_t>((hour * 60 + minute) * 60 + second);
        return seconds * 1'000'000 + static_cast<std::uint64_t>(microsecond);
    }

    const PyDateTime_CAPI* api_ = nullptr;
    // Holding the key object matters when a row is a generator: its temporary list is released
    // after each row, and a new str could otherwise reuse a freed address and be given the wrong
    // text.
    std::unordered_map<PyObject*, HeldText> texts_;
};

// These types are sequences themselves, so without this test the row "abc" would be spread over
// three cells as "a", "b" and "c".
bool is_text_like(PyObject* value) {
    return PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value);
}

// The rows of `rows_object` (a sequence of sequences of values) as block values, row-major.
std::optional<std::vector<interop::service::edit::BlockValue>> block_argument(
    PyObject* rows_object) {
    if (is_text_like(rows_object)) {
        PyErr_SetString(PyExc_TypeError, "rows must be a sequence of rows, not a text");
        return std::nullopt;
    }
    // Accepts any iterable: a list or tuple is used as it is, anything else is first collected
    // into a new list.
    PyRef rows(PySequence_Fast(rows_object, "rows must be a sequence of rows"));
    if (!rows) return std::nullopt;
    std::vector<interop::service::edit::BlockValue> block;
    BlockReader reader;
    const Py_ssize_t row_count = PySequence_Fast_GET_SIZE(rows.get());
    for (Py_ssize_t r = 0; r < row_count; ++r) {
        PyObject* row_object = PySequence_Fast_GET_ITEM(rows.get(), r);
        if (is_text_like(row_object)) {
            PyErr_SetString(PyExc_TypeError, "each row must be a sequence of values, not a text");
            return std::nullopt;
        }
        PyRef row(PySequence_Fast(row_object, "each row must be a sequence of values"));
        if (!row) return std::nullopt;
        const Py_ssize_t column_count = PySequence_Fast_GET_SIZE(row.get());
        for (Py_ssize_t c = 0; c < column_count; ++c) {
            // One entry per value present, so rows may differ in length: a short row adds no
            // entries for its missing cells, whereas None adds one.
            auto& cell = block.emplace_back();
            // Clamped because a bare cast would wrap: offset 4,294,967,296 would become 0 and land
            // on the first row.
            cell.row_offset = static_cast<std::uint32_t>(std::min<Py_ssize_t>(r, UINT32_MAX));
            cell.column_offset = static_cast<std::uint32_t>(std::min<Py_ssize_t>(c, UINT32_MAX));
            if (!reader.read(PySequence_Fast_GET_ITEM(row.get(), c), cell)) return std::nullopt;
        }
    }
    return block;
}

}  // namespace

PyObject* workbook_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"sheet", "start", "end", "dates", nullptr};
        PyObject *sheet_object = nullptr, *start_object = Py_None, *end_object = Py_None;
        PyObject* dates_object = Py_False;
        // Only `sheet` is required, and the `$` makes `dates` keyword-only.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$O:values",
                                         const_cast<char**>(keywords), &sheet_object, &start_object,
                                         &end_object, &dates_object))
            return nullptr;
        auto sheet = text_argument(sheet_object, "sheet");
        if (!sheet) return nullptr;
        bool has_start = false, has_end = false;
        auto start = optional_text_argument(start_object, "start", has_start);
        if (!start) return nullptr;
        auto end = optional_text_argument(end_object, "end", has_end);
        if (!end) return nullptr;
        auto dates = flag_argument(dates_object, "dates");
        if (!dates) return nullptr;
        if (has_end && !has_start) {
            PyErr_SetString(PyExc_TypeError, "values() takes end only with start");
            return nullptr;
        }
        // These stay empty when the argument was not given, which keeps "not given" distinct from
        // an empty text. They are views, so `start` and `end` must outlive the query.
        std::optional<std::string_view> first, last;
        if (has_start) first = *start;
        if (has_end) last = *end;
        // The closure handed to `detached` only queries the engine; the Python objects are made
        // afterwards, in value_rows().
        auto range = detached([&] {
            return with_session(self, [&](service::SessionState& state) {
                return service::query::range_values(state, *sheet, first, last);
            });
        });
        return result_or_raise(std::move(range), [&](const service::RangeValues& values) {
            return value_rows(values, *dates);
        });
    });
}

PyObject* workbook_set_values(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"sheet", "start", "rows", nullptr};
        PyObject *sheet_object = nullptr, *start_object = nullptr, *rows_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:set_values",
                                         const_cast<char**>(keywords), &sheet_object, &start_object,
                                         &rows_object))
            return nullptr;
        auto sheet = text_argument(sheet_object, "sheet");
        if (!sheet) return nullptr;
        auto start = text_argument(start_object, "start");
        if (!start) return nullptr;
        // The whole block is converted before the session is entered. A bad value anywhere thus
        // raises with no cell written, and Python code run by iteration or float conversion
        // finishes first.
        auto block = block_argument(rows_object);
        if (!block) return nullptr;
        return none_or_raise(with_session(self, [&](service::SessionState& state) {
            return service::edit::set_values(state, *sheet, *start, std::move(*block));
        }));
    });
}

}  // namespace gridmint::bindings::python
