#pragma once

// Conversion of Python arguments into engine values. The text, path, bytes and flag rules
// fail with the interpreter's TypeError naming the parameter; numbers, revisions,
// cursors, page limits, offsets and option words fail with a GridMintError of kind
// "input". Each converter returns none with the Python error already set.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/py_ref.hpp"
#include "interop/error.hpp"
#include "interop/options.hpp"
#include "interop/requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::bindings::python {

// Sets the pending GridMintError for `error`; never fails.
void raise_interop_error(const interop::InteropError& error);

std::optional<std::string> text_argument(PyObject* value, const char* parameter);
// None or absent gives an empty text with `present` false.
std::optional<std::string> optional_text_argument(PyObject* value, const char* parameter,
                                                  bool& present);
// A str, bytes or path-like object through the file-system path protocol; one holding a
// NUL is refused with ValueError "embedded null byte", as Python's own open does.
std::optional<std::string> path_argument(PyObject* value, const char* parameter);
// The bytes of any object with the buffer protocol (bytes, bytearray, memoryview, an
// array), copied in C order.
std::optional<std::vector<unsigned char>> bytes_argument(PyObject* value, const char* parameter);
// Exactly a bool.
std::optional<bool> flag_argument(PyObject* value, const char* parameter);

// Anything but a bool that converts to a 64-bit float.
std::optional<double> number_argument(PyObject* value);
// An int (bool refused) from 0 to 2^64 - 1.
std::optional<std::uint64_t> revision_or_cursor_argument(PyObject* value);
// None or absent: 0 (the default page size); else an int from 0 to 2^32 - 1.
std::optional<std::uint32_t> page_limit_argument(PyObject* value);
// None or absent: 0; else an int from 0 to 2^64 - 1.
std::optional<std::uint64_t> page_offset_argument(PyObject* value);

// None or absent: no setting; else a dict from the reader's limit keys to ints from 1 to
// 2^64 - 1. A value that is not a dict, a key that is not a str, or a value that is not an
// int (bool refused) is a TypeError; a key that names no read limit, or a value out of
// that range, a ValueError; each message names the key.
std::optional<std::vector<interop::service::ReadLimitSetting>> read_limits_argument(
    PyObject* value);

// The recalculation mode word: "auto" 0, "incremental" 1, "full" 2.
std::optional<std::uint8_t> recalculation_mode_argument(PyObject* value);
std::optional<interop::ArithmeticSemantics> arithmetic_semantics_argument(PyObject* value);
std::optional<interop::FinancialSolverSemantics> financial_solver_argument(PyObject* value);

// The recalculation mode word into `mode`, then the two serials (None or absent leaves
// them unset), the arithmetic word, the financial solver word and the random seed (None or
// absent leaves it unset; else an int from 0 to 2^64 - 1) into `options`, in that order;
// false with the Python error set at the first that fails.
bool calculation_option_arguments(PyObject* mode, PyObject* today, PyObject* now,
                                  PyObject* arithmetic, PyObject* financial, PyObject* seed,
                                  std::uint8_t& mode_out, interop::CalculationOptionsDto& options);

// The JSON text of `value` by the interpreter's json.dumps with its default settings; an
// exception of json.dumps (or a result that is not a str, a TypeError) stays pending.
std::optional<std::string> json_dumps(PyObject* value);
// The JSON text of {"changes": changes} by the interpreter's json.dumps with its default
// settings; an exception of json.dumps stays pending unchanged.
std::optional<std::string> changes_json(PyObject* changes);

}  // namespace gridmint::bindings::python
