#include "bindings/python/batch_objects.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python/arguments.hpp"
#include "interop/edit_shapes.hpp"
#include "interop/error.hpp"

namespace gridmint::bindings::python {

namespace {

// Reading the objects directly must give what json.dumps (default settings) followed by
// the JSON decoder gives. That holds for the shapes accepted below, and each reader
// declines (none, no Python error left) everything else, which then takes the JSON route:
// - containers: only an exact list of exact dictionaries. Tuples, subclasses and the array
//   form are written by json.dumps in ways this reader does not follow; a dictionary's
//   keys must be exact str, since json.dumps turns other keys into text that may repeat
//   another key.
// - text: an exact str that encodes as UTF-8. json.dumps writes a lone surrogate as a
//   \u escape that the decoder pairs with the next one or refuses.
// - numbers: an exact float that is finite (json.dumps writes NaN and Infinity, which the
//   decoder refuses; the shortest repr it writes otherwise reads back as the same double),
//   or an exact int within 64 bits, converted as the decoder converts an integer. A bool
//   is never a number.
// - a dictionary must be a valid record: a "kind" word naming a variant, only that
//   variant's fields, each of its type, every required field present. The decoder's
//   failures, their order and positions are the JSON route's alone. A blank cell value
//   with further keys declines too: the decoder ignores them, but json.dumps must still be
//   able to write them.
// No Python code runs while the objects are read (no hashing, comparison or conversion
// hooks of exact types), so nothing can change them under the reader.
namespace shapes = interop::edit_shapes;
using shapes::FieldType;
using shapes::FieldValue;
using shapes::TaggedValue;
using shapes::UnionShape;

std::optional<std::string_view> plain_text(PyObject* object) {
    if (!PyUnicode_CheckExact(object)) return std::nullopt;
    // An ASCII str is its own UTF-8.
    if (PyUnicode_IS_COMPACT_ASCII(object))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(object)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(object)));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

// An exact int as a signed 64-bit value; none beyond.
std::optional<long long> plain_int64(PyObject* object) {
    if (!PyLong_CheckExact(object)) return std::nullopt;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow != 0) return std::nullopt;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return value;
}

std::optional<double> plain_number(PyObject* object) {
    if (PyFloat_CheckExact(object)) {
        const double value = PyFloat_AS_DOUBLE(object);
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    }
    if (auto value = plain_int64(object)) {
        // The decoder holds a non-negative integer unsigned, a negative one signed.
        if (*value >= 0) return static_cast<double>(static_cast<std::uint64_t>(*value));
        return static_cast<double>(static_cast<std::int64_t>(*value));
    }
    if (!PyLong_CheckExact(object)) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or beyond 64 bits
        return std::nullopt;
    }
    return static_cast<double>(static_cast<std::uint64_t>(value));
}

std::optional<TaggedValue> plain_tagged(PyObject* object, const UnionShape& shape);

std::optional<FieldValue> plain_field(PyObject* object, FieldType type) {
    if (object == Py_None) {
        if (shapes::is_optional(type)) return FieldValue{};
        return std::nullopt;
    }
    switch (type) {
        case FieldType::Text:
        case FieldType::OptionalText:
            if (auto text = plain_text(object)) return FieldValue{*text};
            return std::nullopt;
        case FieldType::U32:
        case FieldType::OptionalU32:
            if (auto value = plain_int64(object); value && *value >= 0 && *value <= UINT32_MAX)
                return FieldValue{static_cast<std::uint32_t>(*value)};
            return std::nullopt;
        case FieldType::Bool:
        case FieldType::OptionalBool:
            if (object == Py_True || object == Py_False) return FieldValue{object == Py_True};
            return std::nullopt;
        case FieldType::F64:
            if (auto number = plain_number(object)) return FieldValue{*number};
            return std::nullopt;
        case FieldType::CellValue:
            if (auto value = plain_tagged(object, shapes::cell_value_union))
                return FieldValue{shapes::cell_value_field(*value)};
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<TaggedValue> plain_tagged(PyObject* object, const UnionShape& shape) {
    if (!PyDict_CheckExact(object)) return std::nullopt;
    std::optional<std::size_t> variant;
    // The entries other than "kind", held until the variant is known.
    std::array<std::pair<std::string_view, PyObject*>, shapes::MAX_VARIANT_FIELDS> held;
    std::size_t held_count = 0;
    PyObject *key = nullptr, *value = nullptr;
    for (Py_ssize_t at = 0; PyDict_Next(object, &at, &key, &value);) {
        auto name = plain_text(key);
        if (!name) return std::nullopt;
        if (*name != "kind") {
            if (held_count == held.size()) return std::nullopt;
            held[held_count++] = {*name, value};
            continue;
        }
        auto word = plain_text(value);
        if (!word) return std::nullopt;
        std::size_t index = 0;
        while (index < shape.variants.size() && shape.variants[index].word != *word) ++index;
        if (index == shape.variants.size()) return std::nullopt;
        variant = index;
    }
    if (!variant) return std::nullopt;
    const auto& fields = shape.variants[*variant].fields;
    TaggedValue out;
    out.variant = *variant;
    // A dictionary's str keys are distinct, so no field comes twice.
    std::array<bool, shapes::MAX_VARIANT_FIELDS> seen{};
    for (std::size_t i = 0; i < held_count; ++i) {
        std::size_t index = 0;
        while (index < fields.size() && fields[index].name != held[i].first) ++index;
        if (index == fields.size()) return std::nullopt;
        auto field = plain_field(held[i].second, fields[index].type);
        if (!field) return std::nullopt;
        out.fields[index] = std::move(*field);
        seen[index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!seen[i] && !shapes::is_optional(fields[i].type)) return std::nullopt;
    return out;
}

std::optional<interop::WorkbookChangeDto> plain_change(PyObject* object) {
    auto tagged = plain_tagged(object, shapes::workbook_change_union);
    if (!tagged) return std::nullopt;
    return shapes::build_workbook_change(*tagged);
}

// A version 2 item is a workbook change or, failing that shape, a table change.
std::optional<interop::WorkbookChangeV2Dto> plain_change_v2(PyObject* object) {
    if (auto change = plain_change(object)) return interop::WorkbookChangeV2Dto{std::move(*change)};
    auto tagged = plain_tagged(object, shapes::table_change_union);
    if (!tagged) return std::nullopt;
    return interop::WorkbookChangeV2Dto{shapes::build_table_change(*tagged)};
}

template <class Item, class ReadItem>
std::optional<std::vector<Item>> plain_changes(PyObject* changes, ReadItem read_item) {
    if (!PyList_CheckExact(changes)) return std::nullopt;
    const Py_ssize_t size = PyList_GET_SIZE(changes);
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto item = read_item(PyList_GET_ITEM(changes, i));
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

// Whether the objects may be read directly: json.dumps is the json module's own function
// (a replaced one may write any text), and the interpreter holds a global lock, under
// which no other thread changes the objects while they are read. Any failure here is left
// to the JSON route, which meets it again and reports it.
bool direct_reading_allowed() {
#ifdef Py_GIL_DISABLED
    return false;
#else
    PyRef json(PyImport_ImportModule("json"));
    PyRef dumps(json ? PyObject_GetAttrString(json.get(), "dumps") : nullptr);
    if (!dumps) {
        PyErr_Clear();
        return false;
    }
    return PyModule_Check(json.get()) && PyFunction_Check(dumps.get()) &&
           PyFunction_GetGlobals(dumps.get()) == PyModule_GetDict(json.get());
#endif
}

template <class Batch, class Item, class ReadItem>
std::optional<Batch> batch_argument(PyObject* changes, ReadItem read_item) {
    if (direct_reading_allowed()) {
        if (auto items = plain_changes<Item>(changes, read_item)) return Batch{std::move(*items)};
    }
    std::optional<std::string> text = changes_json(changes);
    if (!text) return std::nullopt;
    auto batch = Batch::from_json(*text);
    if (!batch) {
        raise_interop_error(interop::change_payload_invalid_error(std::move(batch.error())));
        return std::nullopt;
    }
    return std::move(*batch);
}

}  // namespace

std::optional<interop::EditBatchDto> edit_batch_argument(PyObject* changes) {
    return batch_argument<interop::EditBatchDto, interop::WorkbookChangeDto>(changes, plain_change);
}

std::optional<interop::EditBatchV2Dto> edit_batch_v2_argument(PyObject* changes) {
    return batch_argument<interop::EditBatchV2Dto, interop::WorkbookChangeV2Dto>(changes,
                                                                                 plain_change_v2);
}

}  // namespace gridmint::bindings::python
