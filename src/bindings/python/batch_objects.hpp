#pragma once

// The `changes` argument of the batch methods as an edit batch. The contract's route is
// JSON: {"changes": changes} through the interpreter's json.dumps, decoded as the batch of
// the method's version. A batch of plain objects (exact lists, dictionaries with str keys,
// str, float, int, bool and None) that decodes without failure is read straight from the
// objects instead, which gives the batch the JSON route gives; every other argument takes
// the JSON route, so every failure and every error keeps its exact text and position.

#include <optional>

#include "bindings/python/py_ref.hpp"
#include "interop/requests.hpp"

namespace gridmint::bindings::python {

// None with the Python error set: json.dumps's own exception unchanged, or the
// GridMintError "interop.change.payload_invalid" with the decoder's text as its detail.
std::optional<interop::EditBatchDto> edit_batch_argument(PyObject* changes);
std::optional<interop::EditBatchV2Dto> edit_batch_v2_argument(PyObject* changes);

}  // namespace gridmint::bindings::python
