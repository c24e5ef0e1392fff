/*
 * Converts the arguments of Python calls into C++ values. A converter that refuses a value raises
 * a Python exception and returns an empty optional or false, so its caller has only to pass the
 * failure on. Wrong types for text, paths, bytes and flags raise TypeError here, while bad
 * numbers, page values and option words are turned into interop errors and handed to
 * raise_interop_error. The helpers bounded_int and word_index differ: they leave no exception set,
 * so that each converter can choose its own error. All of this calls the Python C API and so needs
 * the GIL held.
 */
#include "bindings/python/arguments.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "bindings/python/grid_error.hpp"

namespace gridmint::bindings::python {

namespace {

void type_error(const char* parameter, const char* expected) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s", parameter, expected);
}

// `T` appears only in the return type, so callers name it. Returning the empty optional from here
// lets them raise and refuse in one statement.
template <class T>
std::optional<T> refuse(interop::InteropError error) {
    raise_interop_error(error);
    return std::nullopt;
}

// Python's bool is a subclass of int, so PyLong_Check accepts True and False; this test is what
// keeps them out of integer arguments.
bool is_exact_bool(PyObject* value) {
    return Py_IS_TYPE(value, &PyBool_Type);
}

// An int (bool refused) within [0, limit]; none without an error set when it is not one.
std::optional<std::uint64_t> bounded_int(PyObject* value, std::uint64_t limit) {
    if (is_exact_bool(value) || !PyLong_Check(value)) return std::nullopt;
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The value -1 cast to unsigned is both the failure mark and the valid number 2^64 - 1; only a
    // pending exception tells them apart.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or beyond 64 bits
        return std::nullopt;
    }
    if (number > limit) return std::nullopt;
    return number;
}

// The position of `value` among `words`, compared exactly; none for any other value.
template <std::size_t N>
std::optional<std::size_t> word_index(PyObject* value,
                                      const std::array<std::string_view, N>& words) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // A str holding a lone surrogate has no UTF-8 form. Its error is dropped, and the value counts
    // as an unknown word.
    if (text == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view word(text, static_cast<std::size_t>(size));
    // The index is the result that callers turn into a mode or an enum value, so the order of a
    // word list carries meaning.
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word) return i;
    return std::nullopt;
}

}  // namespace

void raise_interop_error(const interop::InteropError& error) {
    raise_gridmint_error(error);
}

std::optional<std::string> text_argument(PyObject* value, const char* parameter) {
    if (!PyUnicode_Check(value)) {
        type_error(parameter, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    // The exception set by Python, for example for a lone surrogate, is left in place for the
    // caller.
    if (text == nullptr) return std::nullopt;
    // Copied by length, so NUL characters within the text are kept.
    return std::string(text, static_cast<std::size_t>(size));
}

std::optional<std::string> optional_text_argument(PyObject* value, const char* parameter,
                                                  bool& present) {
    // None and a missing argument give an empty string with `present` false, while "" gives the
    // same string with `present` true. An empty optional still means failure only.
    present = value != nullptr && value != Py_None;
    if (!present) return std::string();
    return text_argument(value, parameter);
}

std::optional<std::string> path_argument(PyObject* value, const char* parameter) {
    // Checked ahead of PyOS_FSPath so that the error can name the parameter.
    if (!PyUnicode_Check(value) && !PyBytes_Check(value) &&
        !PyObject_HasAttrString(value, "__fspath__")) {
        type_error(parameter, "str, bytes or os.PathLike");
        return std::nullopt;
    }
    // Yields a str or bytes object, or fails with an exception set, so the else branch below deals
    // with bytes alone.
    PyRef path(PyOS_FSPath(value));
    if (!path) return std::nullopt;
    PyRef encoded;
    if (PyUnicode_Check(path.get())) {
        // Uses Python's filesystem encoding and its error handler, so the name becomes the same
        // bytes that Python's own file functions would use.
        encoded = PyRef(PyUnicode_EncodeFSDefault(path.get()));
        if (!encoded) return std::nullopt;
    } else {
        encoded = PyRef::borrow(path.get());
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size makes Python accept embedded NULs here, which is why they are looked for
    // separately below.
    if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) < 0) return std::nullopt;
    // The operating system would end the name at the first NUL and act on another file.
    if (std::memchr(bytes, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return std::nullopt;
    }
    return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::vector<unsigned char>> bytes_argument(PyObject* value, const char* parameter) {
    // A bytes object is contiguous and immutable, so it is copied directly without the buffer
    // protocol.
    if (PyBytes_Check(value)) {
        const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value));
        return std::vector<unsigned char>(data, data + PyBytes_GET_SIZE(value));
    }
    if (!PyObject_CheckBuffer(value)) {
        type_error(parameter, "a bytes-like object");
        return std::nullopt;
    }
    // Any exporter, contiguous or strided (a slice of a memoryview, an array of another
    // item size): its bytes in C order. Held only while they are copied, so a bytearray
    // may be resized again once this returns.
    Py_buffer view;
    if (PyObject_GetBuffer(value, &view, PyBUF_FULL_RO) < 0) return std::nullopt;
    // Releases the view on each way out, including an exception from allocating the vector. Until
    // then an exporter such as bytearray refuses to be resized.
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    // `len` is the byte count of the logical content, not the span in memory: a view of every
    // second byte of ten has a length of 5.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(view.len));
    if (PyBuffer_ToContiguous(bytes.data(), &view, view.len, 'C') < 0) return std::nullopt;
    return bytes;
}

std::optional<bool> flag_argument(PyObject* value, const char* parameter) {
    if (!is_exact_bool(value)) {
        type_error(parameter, "bool");
        return std::nullopt;
    }
    // True is a single object, so comparing identity is enough.
    return value == Py_True;
}

std::optional<double> number_argument(PyObject* value) {
    // Must come first, since PyFloat_AsDouble would turn True into 1.0.
    if (is_exact_bool(value)) return refuse<double>(interop::number_invalid_error());
    // An exact float needs no conversion and cannot fail. NaN and the infinities pass through
    // unchanged.
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    const double number = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, as for the int -1, so it counts as a failure only with an
    // exception pending.
    if (number == -1.0 && PyErr_Occurred()) {
        // Not convertible, or an integer beyond the float range.
        PyErr_Clear();
        return refuse<double>(interop::number_invalid_error());
    }
    return number;
}

std::optional<std::uint64_t> revision_or_cursor_argument(PyObject* value) {
    // The limit is the full 64-bit range, so what gets refused is a non-int, a bool, a negative
    // number or one too large for the type.
    if (auto number = bounded_int(value, std::numeric_limits<std::uint64_t>::max())) return number;
    return refuse<std::uint64_t>(interop::revision_or_cursor_invalid_error());
}

std::optional<std::uint32_t> page_limit_argument(PyObject* value) {
    // A missing limit and an explicit 0 give the caller the same value.
    if (value == nullptr || value == Py_None) return 0u;
    if (auto number = bounded_int(value, std::numeric_limits<std::uint32_t>::max()))
        return static_cast<std::uint32_t>(*number);
    return refuse<std::uint32_t>(interop::page_limit_invalid_error());
}

std::optional<std::uint64_t> page_offset_argument(PyObject* value) {
    if (value == nullptr || value == Py_None) return 0u;
    if (auto number = bounded_int(value, std::numeric_limits<std::uint64_t>::max())) return number;
    return refuse<std::uint64_t>(interop::page_offset_invalid_error());
}

std::optional<std::vector<interop::service::ReadLimitSetting>> read_limits_argument(
    PyObject* value) {
    std::vector<interop::service::ReadLimitSetting> settings;
    if (value == nullptr || value == Py_None) return settings;
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "read_limits must be a dict of read limit keys to ints");
        return std::nullopt;
    }
    const auto keys = interop::service::read_limit_keys();
    PyObject* key = nullptr;
    PyObject* limit = nullptr;
    Py_ssize_t at = 0;
    // PyDict_Next lends its references, so `key` and `limit` are not released here. `at` is its
    // private cursor and must start at 0.
    while (PyDict_Next(value, &at, &key, &limit)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "read_limits keys must be str, not %.200s",
                         Py_TYPE(key)->tp_name);
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key, &size);
        if (text == nullptr) return std::nullopt;
        const std::string_view name(text, static_cast<std::size_t>(size));
        const auto known = std::find(keys.begin(), keys.end(), name);
        if (known == keys.end()) {
            PyErr_Format(PyExc_ValueError, "unknown read limit: %R", key);
            return std::nullopt;
        }
        // bounded_int gives the same empty result for a wrong type and a bad range. Testing the
        // type first keeps TypeError for the one and ValueError for the other.
        if (is_exact_bool(limit) || !PyLong_Check(limit)) {
            PyErr_Format(PyExc_TypeError, "read limit %R must be an int, not %.200s", key,
                         Py_TYPE(limit)->tp_name);
            return std::nullopt;
        }
        auto number = bounded_int(limit, std::numeric_limits<std::uint64_t>::max());
        // Zero is within the range of bounded_int but is not accepted as a limit, so it needs its
        // own test.
        if (!number || *number == 0) {
            PyErr_Format(
                PyExc_ValueError, "read limit %R must be from 1 to %llu", key,
                static_cast<unsigned long long>(std::numeric_limits<std::uint64_t>::max()));
            return std::nullopt;
        }
        // Stores the entry found in the key table rather than `name`, which points into the Python
        // string.
        settings.push_back({*known, *number});
    }
    return settings;
}

std::optional<std::uint8_t> recalculation_mode_argument(PyObject* value) {
    static constexpr std::array<std::string_view, 3> words = {"auto", "incremental", "full"};
    // A missing argument gives 0, the index of "auto". None is not treated as missing here: it is
    // no str, so it ends in the error below.
    if (value == nullptr) return 0;
    if (auto index = word_index(value, words)) return static_cast<std::uint8_t>(*index);
    return refuse<std::uint8_t>(interop::calculation_mode_invalid_error());
}

std::optional<interop::ArithmeticSemantics> arithmetic_semantics_argument(PyObject* value) {
    // The index is cast straight to the enum, so these words must stay in the order of the
    // enumerators' values. The same holds for the solver words in the next function.
    static constexpr std::array<std::string_view, 2> words = {"excel_near_zero", "ieee_754"};
    if (value == nullptr) return interop::ArithmeticSemantics::ExcelNearZero;
    if (auto index = word_index(value, words))
        return static_cast<interop::ArithmeticSemantics>(*index);
    return refuse<interop::ArithmeticSemantics>(interop::arithmetic_semantics_invalid_error());
}

std::optional<interop::FinancialSolverSemantics> financial_solver_argument(PyObject* value) {
    static constexpr std::array<std::string_view, 2> words = {"excel_iteration_budget",
                                                              "extended_search"};
    if (value == nullptr) return interop::FinancialSolverSemantics::ExcelIterationBudget;
    if (auto index = word_index(value, words))
        return static_cast<interop::FinancialSolverSemantics>(*index);
    return refuse<interop::FinancialSolverSemantics>(
        interop::financial_solver_semantics_invalid_error());
}

// Arguments are checked in a fixed order and the first bad one decides the exception. Each result
// is stored as soon as it passes, so after false `mode_out` and `options` may be partly filled and
// should not be used.
bool calculation_option_arguments(PyObject* mode, PyObject* today, PyObject* now,
                                  PyObject* arithmetic, PyObject* financial, PyObject* seed,
                                  std::uint8_t& mode_out, interop::CalculationOptionsDto& options) {
    auto mode_value = recalculation_mode_argument(mode);
    if (!mode_value) return false;
    mode_out = *mode_value;
    for (auto [object, serial] :
         {std::pair{today, &options.today_serial}, std::pair{now, &options.now_serial}}) {
        // A missing or None serial leaves the field as the caller set it.
        if (!object || object == Py_None) continue;
        auto number = number_argument(object);
        if (!number) return false;
        *serial = *number;
    }
    auto arithmetic_value = arithmetic_semantics_argument(arithmetic);
    if (!arithmetic_value) return false;
    options.arithmetic_semantics = *arithmetic_value;
    auto financial_value = financial_solver_argument(financial);
    if (!financial_value) return false;
    options.financial_solver_semantics = *financial_value;
    if (seed && seed != Py_None) {
        // Zero is an ordinary seed; leaving the seed out is what None or a missing argument is
        // for.
        auto value = bounded_int(seed, std::numeric_limits<std::uint64_t>::max());
        if (!value) {
            raise_interop_error(interop::random_seed_invalid_error());
            return false;
        }
        options.random_seed = *value;
    }
    return true;
}

std::optional<std::string> json_dumps(PyObject* value) {
    PyRef json(PyImport_ImportModule("json"));
    if (!json) return std::nullopt;
    // An exception from json.dumps, such as the TypeError for an object it cannot serialize, is
    // left set for the caller.
    PyRef text(PyObject_CallMethod(json.get(), "dumps", "O", value));
    if (!text) return std::nullopt;
    if (!PyUnicode_Check(text.get())) {
        PyErr_SetString(PyExc_TypeError, "json.dumps must return str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) return std::nullopt;
    // The characters belong to `text` and go away with it, so they are copied out before it is
    // released.
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Puts the value under a single key before serializing: a list holding 1 becomes {"changes": [1]}.
// PyDict_SetItemString takes its own reference, so the caller keeps the one it has.
std::optional<std::string> changes_json(PyObject* changes) {
    PyRef wrapped(PyDict_New());
    if (!wrapped || PyDict_SetItemString(wrapped.get(), "changes", changes) < 0)
        return std::nullopt;
    return json_dumps(wrapped.get());
}

}  // namespace gridmint::bindings::python
