#include "bindings/python/result_dicts.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace gridmint::bindings::python {

namespace {

// Every key of the result dictionaries and every fixed word among their values, interned
// once for the process (as the module's type objects are) so that a key costs neither a
// new string nor a hash per dictionary.
constexpr std::string_view result_names[] = {
    // Shared records.
    "schema_version",
    "kind",
    "value",
    "code",
    "message",
    "detail",
    "sheet_id",
    "sheet_name",
    "address",
    "cell",
    "origin",
    "anchor",
    "range",
    "result",
    // read_range.
    "sheet",
    "start",
    "end",
    "total_cells",
    "offset",
    "next_offset",
    "cells",
    "formula",
    "source_value",
    "source_value_state",
    "calculated",
    // Calculation reports and the change feed.
    "cursor",
    "base_revision",
    "result_revision",
    "mode",
    "reason",
    "dirty_count",
    "evaluated_count",
    "parsed_formula_count",
    "changed_cells",
    "removed_materialized_cells",
    "requested_cursor",
    "next_cursor",
    "deltas",
    // Edit receipts and calculation summaries.
    "applied_change_count",
    "calculation_changed_cells",
    "created_sheet_ids",
    "topology_changed",
    "calculation_metadata_changed",
    "changed_table_ids",
    "semantic_revision",
    "formula_count",
    "value_count",
    "unavailable_count",
    "materialized_cell_count",
    // Write reports.
    "complete",
    "policy",
    "materialized_count",
    "invalidated_cells",
    "changed_parts",
    "removed_parts",
    "diagnostic_count",
    "output_sha256",
    // Function usage.
    "unparsed_formula_count",
    "entries",
    "name",
    "supported",
    "call_count",
    "sample_cells",
    // Summaries.
    "fingerprint",
    "digest_hex",
    "document_backed",
    "document_kind",
    "date_system",
    "sheets",
    "other_sheets",
    "id",
    "visibility",
    "cell_count",
    "used_range",
    "merged_ranges",
    "tables",
    "display_name",
    "header_row_count",
    "totals_row_count",
    "columns",
    "totals_row_function",
    // Defined names.
    "sheet_span",
    "areas",
    "dynamic_kind",
    "locator",
    "workbook",
    "sheet_end",
    "target_kind",
    "target_text",
    "start_sheet_id",
    "start_sheet_name",
    "end_sheet_id",
    "end_sheet_name",
    // Words: value kinds, result kinds, source value states, origins, modes.
    "blank",
    "number",
    "text",
    "logical",
    "error",
    "unavailable",
    "literal",
    "saved",
    "missing",
    "invalid",
    "direct_formula",
    "legacy_array",
    "dynamic_spill",
    "full",
    "incremental",
};

struct NameId {
    std::size_t index;
};

// A name of the table, found when the code is compiled: a text missing from it does not
// compile.
consteval NameId key(std::string_view text) {
    for (std::size_t i = 0; i < std::size(result_names); ++i)
        if (result_names[i] == text) return NameId{i};
    throw "not a result name";
}
consteval NameId word(std::string_view text) {
    return key(text);
}

PyObject* to_py(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* to_py(const std::string& text) {
    return to_py(std::string_view(text));
}
PyObject* to_py(std::uint64_t number) {
    return PyLong_FromUnsignedLongLong(number);
}
PyObject* to_py(std::uint32_t number) {
    return PyLong_FromUnsignedLong(number);
}
PyObject* to_py(std::uint16_t number) {
    return PyLong_FromUnsignedLong(number);
}
PyObject* to_py(double number) {
    return PyFloat_FromDouble(number);
}
PyObject* to_py(bool flag) {
    return PyBool_FromLong(flag);
}
PyObject* to_py(const std::optional<std::string>& text) {
    return text ? to_py(*text) : Py_NewRef(Py_None);
}
PyObject* to_py(const std::optional<std::uint64_t>& number) {
    return number ? to_py(*number) : Py_NewRef(Py_None);
}

// The records laid out once per cell. A dictionary of one of them is made as a copy of a
// template holding its keys in the layout's order with None values, which is cheaper than
// inserting the keys one by one; a None value is then left as copied.
// The shapes after ChangedCell hold one key's word already (a value's or a result's kind, a
// direct formula's origin, a cell read's source value state), for the records a report
// or a page of cells lays out per cell; a dictionary copied from one of them sets only
// its other keys. The templates of a direct formula's changed cell and of a calculated
// value hold a placeholder container under the keys whose value is always a dictionary
// (never None, which would leave the placeholder in place): such a template is tracked by
// the collector, and so is every copy from the moment it is made, before what it will hold
// (see CollectorPause), and the insertions into a tracked dictionary skip the check of
// whether what they insert makes it one.
enum class Shape : std::uint8_t {
    CellRef,
    ChangedCell,
    BlankWord,
    NumberWord,
    TextWord,
    LogicalWord,
    ErrorWord,
    ValueWord,
    UnavailableWord,
    DirectChangedCell,
    LiteralCellRead,
    SavedCellRead,
    MissingCellRead,
    InvalidCellRead,
};

constexpr NameId blank_value_keys[] = {key("kind")};
constexpr NameId kind_and_value_keys[] = {key("kind"),
                                          key("value")};  // a cell value, a calculated value
constexpr NameId unavailable_keys[] = {key("kind"), key("code"), key("message"), key("detail")};
constexpr NameId cell_ref_keys[] = {key("sheet_id"), key("sheet_name"), key("address")};
constexpr NameId changed_cell_keys[] = {key("cell"), key("origin"), key("anchor"), key("range"),
                                        key("result")};
constexpr NameId cell_read_keys[] = {key("address"), key("formula"), key("source_value"),
                                     key("source_value_state"), key("calculated")};

struct ShapeLayout {
    struct Word {
        NameId key;
        NameId word;
    };
    std::span<const NameId> keys;
    std::optional<Word> held;                 // the one key whose value the template holds
    std::span<const NameId> containers = {};  // the keys under which it holds the placeholder
};

constexpr NameId value_container[] = {key("value")};
constexpr NameId cell_and_result_containers[] = {key("cell"), key("result")};

// In the order of Shape.
constexpr ShapeLayout shape_layouts[] = {
    {cell_ref_keys, {}},
    {changed_cell_keys, {}},
    {blank_value_keys, {{key("kind"), word("blank")}}},
    {kind_and_value_keys, {{key("kind"), word("number")}}},
    {kind_and_value_keys, {{key("kind"), word("text")}}},
    {kind_and_value_keys, {{key("kind"), word("logical")}}},
    {kind_and_value_keys, {{key("kind"), word("error")}}},
    {kind_and_value_keys, {{key("kind"), word("value")}}, value_container},
    {unavailable_keys, {{key("kind"), word("unavailable")}}},
    {changed_cell_keys, {{key("origin"), word("direct_formula")}}, cell_and_result_containers},
    {cell_read_keys, {{key("source_value_state"), word("literal")}}},
    {cell_read_keys, {{key("source_value_state"), word("saved")}}},
    {cell_read_keys, {{key("source_value_state"), word("missing")}}},
    {cell_read_keys, {{key("source_value_state"), word("invalid")}}},
};

struct ResultObjects {
    std::array<PyObject*, std::size(result_names)> names{};
    std::array<PyObject*, std::size(shape_layouts)> templates{};
    // An empty dictionary: the container that templates hold and DictBuilder::track_before
    // sets for a moment.
    PyObject* placeholder = nullptr;
};

void release_objects(const ResultObjects& objects) {
    for (PyObject* object : objects.names) Py_XDECREF(object);
    for (PyObject* object : objects.templates) Py_XDECREF(object);
    Py_XDECREF(objects.placeholder);
}

std::atomic<const ResultObjects*> result_objects{nullptr};

// The interned names and the templates; false with the interpreter's error set when one
// cannot be made. Two threads may race here (without a global lock); the first table
// stored is kept, for the life of the process.
bool load_result_objects() {
    if (result_objects.load(std::memory_order_acquire) != nullptr) return true;
    auto made = std::make_unique<ResultObjects>();
    auto fail = [&] {
        release_objects(*made);
        return false;
    };
    for (std::size_t i = 0; i < made->names.size(); ++i) {
        PyObject* text = to_py(result_names[i]);
        if (text == nullptr) return fail();
        PyUnicode_InternInPlace(&text);
        made->names[i] = text;
    }
    made->placeholder = PyDict_New();
    if (made->placeholder == nullptr) return fail();
    for (std::size_t i = 0; i < made->templates.size(); ++i) {
        PyObject* dict = PyDict_New();
        if (dict == nullptr) return fail();
        made->templates[i] = dict;
        const ShapeLayout& layout = shape_layouts[i];
        for (NameId id : layout.keys) {
            PyObject* value = Py_None;
            if (layout.held && layout.held->key.index == id.index)
                value = made->names[layout.held->word.index];
            else if (std::ranges::any_of(layout.containers,
                                         [&](NameId held) { return held.index == id.index; }))
                value = made->placeholder;
            if (PyDict_SetItem(dict, made->names[id.index], value) < 0) return fail();
        }
    }
    const ResultObjects* expected = nullptr;
    if (result_objects.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
        made.release();
    else
        release_objects(*made);
    return true;
}

// Only after load_result_objects() has succeeded, which every builder below starts with.
const ResultObjects& loaded() {
    return *result_objects.load(std::memory_order_acquire);
}
PyObject* name(NameId id) {
    return loaded().names[id.index];
}
PyObject* word_object(NameId id) {
    return Py_NewRef(name(id));
}

// The A1 addresses of cell after cell as new ASCII str objects, each written straight into
// its object. The letters of the last column and the digits of the last row are kept,
// since a page or a report walks its cells row by row.
class AddressObjects {
public:
    PyObject* get(std::uint32_t row, std::uint32_t column) {
        if (row != row_) {
            if (row < 1 || row > workbook::MAX_ROW)
                throw std::logic_error("cell reference outside the sheet grid");
            if (row_ != 0 && row == row_ + 1)
                next_row_digits();
            else
                digit_count_ = static_cast<std::size_t>(
                    std::to_chars(digits_, digits_ + sizeof digits_, row).ptr - digits_);
            row_ = row;
        }
        if (column != column_) {
            if (column < 1 || column > workbook::MAX_COLUMN)
                throw std::logic_error("cell reference outside the sheet grid");
            // Bijective base 26: A-Z, then AA-ZZ from column 27, then AAA-XFD from 703.
            const auto letter = [](std::uint32_t digit) {
                return static_cast<char>('A' + digit % 26);
            };
            if (column <= 26) {
                letters_[0] = letter(column - 1);
                letter_count_ = 1;
            } else if (column <= 702) {
                letters_[0] = letter((column - 27) / 26);
                letters_[1] = letter(column - 27);
                letter_count_ = 2;
            } else {
                letters_[0] = letter((column - 703) / 676);
                letters_[1] = letter((column - 703) / 26);
                letters_[2] = letter(column - 703);
                letter_count_ = 3;
            }
            column_ = column;
        }
        PyObject* object =
            PyUnicode_New(static_cast<Py_ssize_t>(letter_count_ + digit_count_), 127);
        if (object != nullptr) {
            // A few bytes each: a plain loop, not a call.
            auto* data = static_cast<char*>(static_cast<void*>(PyUnicode_1BYTE_DATA(object)));
            for (std::size_t i = 0; i < letter_count_; ++i) *data++ = letters_[i];
            for (std::size_t i = 0; i < digit_count_; ++i) *data++ = digits_[i];
        }
        return object;
    }

private:
    // The digits of the row after row_, counted up in place with the carry.
    void next_row_digits() {
        std::size_t i = digit_count_;
        while (i != 0 && digits_[i - 1] == '9') digits_[--i] = '0';
        if (i != 0) {
            ++digits_[i - 1];
        } else {  // all nines: one digit more, a 1 and zeros
            digits_[digit_count_++] = '0';
            digits_[0] = '1';
        }
    }

    std::uint32_t row_ = 0;  // none yet: no cell has row or column 0
    std::uint32_t column_ = 0;
    char letters_[3]{};
    char digits_[8]{};  // up to MAX_ROW
    std::size_t letter_count_ = 0;
    std::size_t digit_count_ = 0;
};

// A dictionary filled key by key, new or copied from a template (a shape's, whose keys
// then must be set in its order, or left as copied); the first refused step leaves it
// null, and the steps after it build nothing more.
class DictBuilder {
public:
    DictBuilder() : dict_(PyDict_New()) {}
    explicit DictBuilder(Shape shape)
        : DictBuilder(loaded().templates[static_cast<std::size_t>(shape)]) {}
    explicit DictBuilder(PyObject* template_dict)
        : dict_(PyDict_Copy(template_dict)), copied_(true) {}
    DictBuilder& set(NameId key, PyObject* value) {
        PyRef owned(value);
        if (copied_ && value == Py_None) return *this;
        if (dict_ && (!owned || PyDict_SetItem(dict_.get(), name(key), owned.get()) < 0))
            dict_ = PyRef();
        return *this;
    }
    template <class T>
    DictBuilder& put(NameId key, const T& value) {
        return dict_ ? set(key, to_py(value)) : *this;
    }
    DictBuilder& put_word(NameId key, NameId value) {
        return dict_ ? set(key, word_object(value)) : *this;
    }
    DictBuilder& put_address(NameId key, AddressObjects& addresses, std::uint32_t row,
                             std::uint32_t column) {
        return dict_ ? set(key, addresses.get(row, column)) : *this;
    }
    // Has the collector track the dictionary from now on, before the containers it is to
    // hold are made (see CollectorPause): `key` holds a container for the moment, which the
    // set() of its value replaces in place, the key keeping its position.
    DictBuilder& track_before(NameId key) {
        return dict_ ? set(key, Py_NewRef(loaded().placeholder)) : *this;
    }
    PyObject* release() { return dict_.release(); }

private:
    PyRef dict_;
    bool copied_ = false;
};

// A list of `items` converted one by one, in order; the range's size is exact.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert&& convert) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyObject* value = convert(item);
        if (value == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i++, value);
    }
    if (i != PyList_GET_SIZE(list.get())) {
        PyErr_SetString(PyExc_RuntimeError, "a result list ended before its size");
        return nullptr;
    }
    return list.release();
}

// A list of what `source.visit_each` hands out, converted one by one, in order; the
// source's size is exact.
template <class Source, class Convert>
PyObject* visited_list_of(const Source& source, Convert&& convert) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(source.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    const bool complete = source.visit_each([&](const auto& item) {
        if (i == PyList_GET_SIZE(list.get())) {
            PyErr_SetString(PyExc_RuntimeError, "a result list ran past its size");
            return false;
        }
        PyObject* value = convert(item);
        if (value == nullptr) return false;
        PyList_SET_ITEM(list.get(), i++, value);
        return true;
    });
    if (!complete) return nullptr;
    if (i != PyList_GET_SIZE(list.get())) {
        PyErr_SetString(PyExc_RuntimeError, "a result list ended before its size");
        return nullptr;
    }
    return list.release();
}

// A text that repeats from one record to the next (the sheet name of the cell
// references, the code and message of unavailable results): the object made for the
// previous record is handed out again while the text is the same. The text is kept,
// since a record converted cell by cell is gone before the next one is compared.
class RepeatedText {
public:
    PyObject* get(std::string_view text) {
        if (!object_ || text != text_) {
            object_ = PyRef(to_py(text));
            if (!object_) return nullptr;
            text_.assign(text);
        }
        return Py_NewRef(object_.get());
    }

private:
    std::string text_;
    PyRef object_;
};

struct RepeatedTexts {
    RepeatedText sheet_name;
    RepeatedText code;
    RepeatedText message;
};

// Dictionaries of many small ones (a page of cells, a report of changed cells) would
// otherwise run the cycle collector over the growing, acyclic result many times while it
// is built. Nothing but the builder runs while it is paused.
//
// Soon after the pause (at the first allocation, or the interpreter's next check) the
// youngest generation is collected: the whole result, when the caller keeps it. That
// collection walks the generation in the order its objects were tracked, and an object
// walked before a container that holds it is set apart as if unreachable, then moved back
// when the container is walked: over a large result, a second pass of pointer writes
// across all of it. So results are laid out holders first. A dictionary is tracked when
// it first takes a container (a copy of a template that holds one, when it is made), a
// list when it is made: a cell's record is tracked before the dictionaries nested in it
// are made, and a result that holds a list of many records is tracked before the list
// exists (DictBuilder::track_before). The walk then finds every object reachable when it
// gets there and moves none.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable()) {}
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }

private:
    int was_enabled_;
};

// Runs one of the public builders: the names ready, the collector paused.
template <class Build>
PyObject* build_result(Build&& build) {
    if (!load_result_objects()) return nullptr;
    CollectorPause paused;
    return build();
}

PyObject* cell_value_dict(const interop::CellValueDto& value) {
    using V = interop::CellValueDto;
    // By the value's alternative; each template holds the kind.
    static constexpr Shape kinds[] = {Shape::BlankWord, Shape::NumberWord, Shape::TextWord,
                                      Shape::LogicalWord, Shape::ErrorWord};
    static_assert(std::variant_size_v<decltype(value.value)> == std::size(kinds));
    DictBuilder dict(kinds[value.value.index()]);
    std::visit(
        [&](const auto& v) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, V::Blank>)
                dict.put(key("value"), v.value);
        },
        value.value);
    return dict.release();
}

PyObject* calculated_result_dict(const interop::CalculatedResultDto& result, RepeatedTexts& texts) {
    if (const auto* value = std::get_if<interop::CellValueDto>(&result.result))
        return DictBuilder(Shape::ValueWord).set(key("value"), cell_value_dict(*value)).release();
    const auto& unavailable = std::get<interop::UnavailableDto>(result.result);
    return DictBuilder(Shape::UnavailableWord)
        .set(key("code"), texts.code.get(unavailable.code))
        .set(key("message"), texts.message.get(unavailable.message))
        .put(key("detail"), unavailable.detail)
        .release();
}

PyObject* cell_ref_dict(const interop::CellRefDto& cell, RepeatedTexts& texts) {
    return DictBuilder(Shape::CellRef)
        .put(key("sheet_id"), cell.sheet_id)
        .set(key("sheet_name"), texts.sheet_name.get(cell.sheet_name))
        .put(key("address"), cell.address)
        .release();
}

PyObject* cell_ref_list(const std::vector<interop::CellRefDto>& cells) {
    RepeatedTexts texts;
    return list_of(cells,
                   [&](const interop::CellRefDto& cell) { return cell_ref_dict(cell, texts); });
}

// One of `words` shares its interned object; any other text is its own.
PyObject* word_or_text(std::string_view text, std::initializer_list<NameId> words) {
    for (NameId known : words)
        if (text == result_names[known.index]) return word_object(known);
    return to_py(text);
}

PyObject* changed_cell_dict(const interop::ChangedCellDto& cell, RepeatedTexts& texts) {
    return DictBuilder(Shape::ChangedCell)
        .set(key("cell"), cell_ref_dict(cell.cell, texts))
        .set(key("origin"),
             word_or_text(cell.origin.kind,
                          {word("direct_formula"), word("legacy_array"), word("dynamic_spill")}))
        .set(key("anchor"),
             cell.origin.anchor ? cell_ref_dict(*cell.origin.anchor, texts) : Py_NewRef(Py_None))
        .put(key("range"), cell.origin.range)
        .set(key("result"), calculated_result_dict(cell.result, texts))
        .release();
}

// The cell references of one report: a template per sheet holds the sheet's id and name
// (as the contract names the sheet), so that a cell only sets its address.
class ReportCellRefs {
public:
    explicit ReportCellRefs(const workbook::WorkbookModel& model) : model_(&model) {}

    PyObject* get(const calculation::store::CellKey& cell) {
        if (!sheet_ || cell.sheet_id != sheet_id_) {
            const interop::CellRefDto named = interop::cell_ref_to_dto(*model_, cell);
            sheet_ = PyRef(DictBuilder(Shape::CellRef)
                               .put(key("sheet_id"), named.sheet_id)
                               .put(key("sheet_name"), named.sheet_name)
                               .release());
            if (!sheet_) return nullptr;
            sheet_id_ = cell.sheet_id;
        }
        return DictBuilder(sheet_.get())
            .put_address(key("address"), addresses_, cell.row, cell.column)
            .release();
    }

private:
    const workbook::WorkbookModel* model_;
    std::uint32_t sheet_id_ = 0;
    PyRef sheet_;
    AddressObjects addresses_;
};

// The cell references of an edit receipt's two lists, a template per sheet holding its id
// and name. The second list mostly names the cells of the first (a value written is both
// a changed cell and a changed content): such a cell's dictionary is a copy of the first
// list's, which shares its address object, so that it is made without a new text or an
// insertion.
class ReceiptCellRefs {
public:
    explicit ReceiptCellRefs(const interop::EditReceiptRecord& receipt) : receipt_(&receipt) {}

    // The list of `cells`; a cell also in `earlier` (ascending, laid out as the list
    // `earlier_list`) is copied from there.
    PyObject* list(std::span<const calculation::store::CellKey> cells,
                   std::span<const calculation::store::CellKey> earlier = {},
                   PyObject* earlier_list = nullptr) {
        std::size_t at = 0;  // the first cell of `earlier` not below the cell
        return list_of(cells, [&](const calculation::store::CellKey& cell) -> PyObject* {
            while (at < earlier.size() && earlier[at] < cell) ++at;
            if (at < earlier.size() && earlier[at] == cell)
                return PyDict_Copy(PyList_GET_ITEM(earlier_list, static_cast<Py_ssize_t>(at)));
            PyObject* sheet = sheet_template(cell.sheet_id);
            if (sheet == nullptr) return nullptr;
            return DictBuilder(sheet)
                .put_address(key("address"), addresses_, cell.row, cell.column)
                .release();
        });
    }

private:
    PyObject* sheet_template(std::uint32_t sheet_id) {
        if (sheet_ && sheet_id == sheet_id_) return sheet_.get();
        sheet_ = PyRef(DictBuilder(Shape::CellRef)
                           .put(key("sheet_id"), sheet_id)
                           .put(key("sheet_name"), receipt_->sheet_name(sheet_id))
                           .release());
        sheet_id_ = sheet_id;
        return sheet_.get();
    }

    const interop::EditReceiptRecord* receipt_;
    std::uint32_t sheet_id_ = 0;
    PyRef sheet_;
    AddressObjects addresses_;
};

// A stored value and a stored result as cell_value_dict and calculated_result_dict lay out
// their records, read from the engine's own records.
PyObject* stored_value_dict(const workbook::CellValue& value) {
    using Kind = workbook::CellValue::Kind;
    switch (value.kind()) {
        case Kind::Blank:
            return DictBuilder(Shape::BlankWord).release();
        case Kind::Number:
            return DictBuilder(Shape::NumberWord).put(key("value"), value.as_number()).release();
        case Kind::Text:
            return DictBuilder(Shape::TextWord).put(key("value"), value.as_text()).release();
        case Kind::Logical:
            return DictBuilder(Shape::LogicalWord).put(key("value"), value.as_logical()).release();
        case Kind::Error:
            return DictBuilder(Shape::ErrorWord)
                .put(key("value"), workbook::error_literal(value.as_error()))
                .release();
    }
    return cell_value_dict(interop::cell_value_to_dto(value));
}

// A calculated value around its value dictionary (a new reference or null).
PyObject* value_result_dict(PyObject* value) {
    return DictBuilder(Shape::ValueWord).set(key("value"), value).release();
}

PyObject* unavailable_result_dict(const calculation::store::UnavailableResult& unavailable,
                                  RepeatedTexts& texts) {
    return DictBuilder(Shape::UnavailableWord)
        .set(key("code"), texts.code.get(base::error_code(unavailable.reason())))
        .set(key("message"), texts.message.get(base::error_message(unavailable.reason())))
        .put(key("detail"), unavailable.detail())
        .release();
}

PyObject* stored_result_dict(const calculation::store::CalculatedResult& result,
                             RepeatedTexts& texts) {
    if (const auto* value = std::get_if<workbook::CellValue>(&result))
        return value_result_dict(stored_value_dict(*value));
    return unavailable_result_dict(std::get<calculation::store::UnavailableResult>(result), texts);
}

// What a result tile's slot shows, read in place: a value from the slot's kind and payload,
// laid out as stored_value_dict lays out the CellValue that primary_result() would make of
// them (a number through CellValue::number, as it reads one), without making it; an
// unavailable result without a copy of its cause.
PyObject* shown_result_dict(const calculation::store::tiles::CellView& view, RepeatedTexts& texts) {
    using Kind = calculation::store::tiles::ResultKind;
    switch (view.kind()) {
        case Kind::Blank:
            return value_result_dict(DictBuilder(Shape::BlankWord).release());
        case Kind::Number:
            return value_result_dict(
                DictBuilder(Shape::NumberWord)
                    .put(key("value"), workbook::CellValue::number(view.number()).as_number())
                    .release());
        case Kind::Text:
            return value_result_dict(
                DictBuilder(Shape::TextWord).put(key("value"), view.text()).release());
        case Kind::Logical:
            return value_result_dict(
                DictBuilder(Shape::LogicalWord).put(key("value"), view.logical()).release());
        case Kind::Error:
            return value_result_dict(DictBuilder(Shape::ErrorWord)
                                         .put(key("value"), workbook::error_literal(view.error()))
                                         .release());
        case Kind::Unavailable:
            return unavailable_result_dict(view.unavailable(), texts);
    }
    return stored_result_dict(view.primary_result(), texts);
}

// A direct formula's cell from its record; the cells of arrays, with an anchor and a
// range, through the contract's record.
PyObject* report_cell_dict(const workbook::WorkbookModel& model,
                           const calculation::pipeline::ChangedCell& changed, ReportCellRefs& refs,
                           RepeatedTexts& texts) {
    if (changed.entry.origin != calculation::store::CellOrigin::DirectFormula)
        return changed_cell_dict(interop::changed_cell_to_dto(model, changed), texts);
    return DictBuilder(Shape::DirectChangedCell)
        .set(key("cell"), refs.get(changed.cell))
        .set(key("result"), stored_result_dict(changed.entry.result, texts))
        .release();
}

// The same for a cell read in place in the delta's tiles.
PyObject* report_cell_dict(const workbook::WorkbookModel& model,
                           const calculation::pipeline::ShownCell& shown, ReportCellRefs& refs,
                           RepeatedTexts& texts) {
    if (shown.view.origin() != calculation::store::CellOrigin::DirectFormula)
        return report_cell_dict(
            model, calculation::pipeline::ChangedCell{shown.cell, shown.view.shown()}, refs, texts);
    return DictBuilder(Shape::DirectChangedCell)
        .set(key("cell"), refs.get(shown.cell))
        .set(key("result"), shown_result_dict(shown.view, texts))
        .release();
}

// The cells are converted one at a time as they are laid out; a report of many cells is
// never held converted in full.
PyObject* report_dict(const interop::CalculationReportSource& source) {
    const workbook::WorkbookModel& model = *source.model;
    const calculation::pipeline::CalculationDelta& delta = *source.delta;
    const interop::CalculationReportDto report = interop::calculation_report_fields_to_dto(delta);
    RepeatedTexts texts;
    ReportCellRefs refs(model);
    return DictBuilder()
        .put(key("schema_version"), report.schema_version)
        .put(key("cursor"), report.cursor)
        .put(key("base_revision"), report.base_revision)
        .put(key("result_revision"), report.result_revision)
        .set(key("mode"), word_or_text(report.mode, {word("full"), word("incremental")}))
        .put(key("reason"), report.reason)
        .put(key("dirty_count"), report.dirty_count)
        .put(key("evaluated_count"), report.evaluated_count)
        .put(key("parsed_formula_count"), report.parsed_formula_count)
        .track_before(key("changed_cells"))
        .set(key("changed_cells"), visited_list_of(delta.changed_cells,
                                                   [&](const auto& changed) {
                                                       return report_cell_dict(model, changed, refs,
                                                                               texts);
                                                   }))
        .set(key("removed_materialized_cells"),
             list_of(delta.removed_cells,
                     [&](const calculation::store::CellKey& removed) { return refs.get(removed); }))
        .release();
}

// A formula's text after its "=" as a new str. Most are ASCII: written straight into their
// object, without the UTF-8 decoder.
PyObject* formula_object(std::string_view text) {
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        PyObject* object = PyUnicode_New(static_cast<Py_ssize_t>(text.size() + 1), 127);
        if (object != nullptr) {
            auto* data = static_cast<char*>(static_cast<void*>(PyUnicode_1BYTE_DATA(object)));
            data[0] = '=';
            std::memcpy(data + 1, text.data(), text.size());
        }
        return object;
    }
    std::string equals_text;
    equals_text.reserve(text.size() + 1);
    equals_text += '=';
    equals_text += text;
    return to_py(equals_text);
}

// One cell of a read page, as the contract's CellReadDto lays it out (source values and
// results as stored_value_dict and stored_result_dict make them).
PyObject* cell_read_dict(const interop::CellReadRecord& cell, AddressObjects& addresses,
                         RepeatedTexts& texts) {
    using State = workbook::SourceValueState::Kind;
    const workbook::CellValue* source = nullptr;  // none for a missing or invalid source value
    workbook::SourceValueState saved;             // a formula's, which it keeps packed
    std::optional<std::string_view> formula_text;
    Shape shape = Shape::LiteralCellRead;
    if (cell.content->is_formula()) {
        const workbook::FormulaCell& formula = cell.content->as_formula();
        formula_text = formula.text();
        switch (formula.source_kind()) {
            case State::Saved:
                shape = Shape::SavedCellRead;
                saved = formula.source_value();
                source = &saved.saved;
                break;
            case State::Missing:
                shape = Shape::MissingCellRead;
                break;
            case State::Invalid:
                shape = Shape::InvalidCellRead;
                break;
        }
    } else {
        source = &cell.content->as_literal();
    }
    DictBuilder dict(shape);
    dict.put_address(key("address"), addresses, cell.row, cell.column);
    if (formula_text) dict.set(key("formula"), formula_object(*formula_text));
    return dict
        .set(key("source_value"),
             source ? stored_value_dict(*source) : DictBuilder(Shape::BlankWord).release())
        .set(key("calculated"),
             cell.calculated ? stored_result_dict(*cell.calculated, texts) : Py_NewRef(Py_None))
        .release();
}

PyObject* int_list(const std::vector<std::uint32_t>& ids) {
    return list_of(ids, [](std::uint32_t id) { return to_py(id); });
}

PyObject* text_list(const std::vector<std::string>& texts) {
    return list_of(texts, [](const std::string& text) { return to_py(text); });
}

PyObject* column_dict(const interop::service::TableColumnSummaryDto& column) {
    return DictBuilder()
        .put(key("id"), column.id)
        .put(key("name"), column.name)
        .put(key("totals_row_function"), column.totals_row_function)
        .release();
}

PyObject* table_dict(const interop::service::TableSummaryDto& table) {
    return DictBuilder()
        .put(key("id"), table.id)
        .put(key("name"), table.name)
        .put(key("display_name"), table.display_name)
        .put(key("range"), table.range)
        .put(key("header_row_count"), table.header_row_count)
        .put(key("totals_row_count"), table.totals_row_count)
        .set(key("columns"), list_of(table.columns, column_dict))
        .release();
}

PyObject* sheet_dict(const interop::service::SheetSummaryDto& sheet) {
    return DictBuilder()
        .put(key("id"), sheet.id)
        .put(key("name"), sheet.name)
        .put(key("visibility"), sheet.visibility)
        .put(key("cell_count"), sheet.cell_count)
        .put(key("used_range"), sheet.used_range)
        .set(key("merged_ranges"), text_list(sheet.merged_ranges))
        .set(key("tables"), list_of(sheet.tables, table_dict))
        .release();
}

PyObject* other_sheet_dict(const interop::service::OtherSheetSummaryDto& sheet) {
    return DictBuilder()
        .put(key("name"), sheet.name)
        .put(key("kind"), sheet.kind)
        .put(key("visibility"), sheet.visibility)
        .release();
}

namespace name_kind = interop::service::defined_name_kind;

PyObject* sheet_span_dict(const interop::service::SheetSpanDto& span) {
    return DictBuilder()
        .put(key("start_sheet_id"), span.start_sheet_id)
        .put(key("start_sheet_name"), span.start_sheet_name)
        .put(key("end_sheet_id"), span.end_sheet_id)
        .put(key("end_sheet_name"), span.end_sheet_name)
        .release();
}

// Each kind puts `kind` and then its own keys, in the order of the result's layout.
void put_defined_name_kind(DictBuilder& dict, const name_kind::Rectangular& kind) {
    dict.put(key("kind"), kind.word)
        .put(key("sheet_id"), kind.sheet_id)
        .put(key("sheet_name"), kind.sheet_name)
        .put(key("range"), kind.range);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::ThreeDimensional& kind) {
    dict.put(key("kind"), kind.word)
        .set(key("sheet_span"), sheet_span_dict(kind.sheet_span))
        .put(key("range"), kind.range);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::NonRectangular& kind) {
    dict.put(key("kind"), kind.word)
        .set(key("areas"), list_of(kind.areas, [](const name_kind::Area& area) {
                 DictBuilder area_dict;
                 std::visit([&](const auto& shape) { put_defined_name_kind(area_dict, shape); },
                            area);
                 return area_dict.release();
             }));
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::DynamicFormula& kind) {
    dict.put(key("kind"), kind.word)
        .put(key("dynamic_kind"), kind.dynamic_kind)
        .put(key("formula"), kind.formula);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::Constant& kind) {
    dict.put(key("kind"), kind.word).put(key("formula"), kind.formula);
}
void put_defined_name_kind(DictBuilder& dict, const name_kind::ExternalReference& kind) {
    dict.put(key("kind"), kind.word)
        .put(key("locator"), kind.locator)
        .put(key("workbook"), kind.workbook)
        .put(key("sheet"), kind.sheet)
        .put(key("sheet_end"), kind.sheet_end)
        .put(key("target_kind"), kind.target_kind)
        .put(key("target_text"), kind.target_text);
}
template <class Kind>
requires requires(const Kind& kind) {
    kind.reason;
}
void put_defined_name_kind(DictBuilder& dict, const Kind& kind) {  // invalid, unsupported
    dict.put(key("kind"), Kind::word)
        .put(key("reason"), kind.reason)
        .put(key("detail"), kind.detail);
}
template <class Kind>
requires std::is_empty_v<Kind>
void put_defined_name_kind(DictBuilder& dict, const Kind&) {  // empty reference, not found
    dict.put(key("kind"), Kind::word);
}

}  // namespace

PyObject* summary_dict(const interop::service::WorkbookSummaryDto& summary) {
    return build_result([&] {
        return DictBuilder()
            .put(key("schema_version"), summary.schema_version)
            .put(key("semantic_revision"), summary.semantic_revision)
            .set(key("fingerprint"),
                 DictBuilder()
                     .put(key("schema_version"), summary.fingerprint.schema_version)
                     .put(key("digest_hex"), summary.fingerprint.digest_hex)
                     .release())
            .put(key("document_backed"), summary.document_backed)
            .put(key("document_kind"), summary.document_kind)
            .put(key("date_system"), summary.date_system)
            .put(key("diagnostic_count"), summary.diagnostic_count)
            .set(key("sheets"), list_of(summary.sheets, sheet_dict))
            .set(key("other_sheets"), list_of(summary.other_sheets, other_sheet_dict))
            .release();
    });
}

PyObject* function_usage_dict(const interop::service::FunctionUsageDto& usage) {
    return build_result([&] {
        auto entry_dict = [](const interop::service::FunctionUsageEntryDto& entry) {
            return DictBuilder()
                .put(key("name"), entry.name)
                .put(key("supported"), entry.supported)
                .put(key("call_count"), entry.call_count)
                .put(key("formula_count"), entry.formula_count)
                .set(key("sample_cells"), cell_ref_list(entry.sample_cells))
                .release();
        };
        return DictBuilder()
            .put(key("schema_version"), usage.schema_version)
            .put(key("formula_count"), usage.formula_count)
            .put(key("parsed_formula_count"), usage.parsed_formula_count)
            .put(key("unparsed_formula_count"), usage.unparsed_formula_count)
            .set(key("entries"), list_of(usage.entries, entry_dict))
            .release();
    });
}

PyObject* defined_name_dict(const interop::service::DefinedNameInspectionDto& name) {
    return build_result([&] {
        DictBuilder dict;
        dict.put(key("schema_version"), name.schema_version);
        std::visit([&](const auto& kind) { put_defined_name_kind(dict, kind); }, name.result);
        return dict.release();
    });
}

PyObject* json_loads(const std::string& text) {
    PyRef json(PyImport_ImportModule("json"));
    if (!json) return nullptr;
    PyRef argument(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!argument) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", argument.get());
}

PyObject* read_range_dict(const interop::service::ReadRangeRecordPage& page) {
    return build_result([&] {
        RepeatedTexts texts;
        AddressObjects addresses;
        return DictBuilder()
            .put(key("schema_version"), page.schema_version)
            .put(key("sheet"), page.sheet)
            .put(key("start"), page.start)
            .put(key("end"), page.end)
            .put(key("total_cells"), page.total_cells)
            .put(key("offset"), page.offset)
            .put(key("next_offset"), page.next_offset)
            .track_before(key("cells"))
            .set(key("cells"), visited_list_of(page.cells,
                                               [&](const interop::CellReadRecord& cell) {
                                                   return cell_read_dict(cell, addresses, texts);
                                               }))
            .release();
    });
}

PyObject* changes_since_dict(const interop::service::ChangesSinceDto& changes) {
    return build_result([&] {
        return DictBuilder()
            .put(key("schema_version"), changes.schema_version)
            .put(key("requested_cursor"), changes.requested_cursor)
            .put(key("next_cursor"), changes.next_cursor)
            .track_before(key("deltas"))
            .set(key("deltas"), list_of(changes.deltas, report_dict))
            .release();
    });
}

PyObject* write_report_dict(const interop::WriteReportDto& report) {
    return build_result([&] {
        return DictBuilder()
            .put(key("schema_version"), report.schema_version)
            .put(key("complete"), report.complete)
            .put(key("policy"), report.policy)
            .put(key("materialized_count"), report.materialized_count)
            .set(key("invalidated_cells"), cell_ref_list(report.invalidated_cells))
            .set(key("changed_parts"), text_list(report.changed_parts))
            .set(key("removed_parts"), text_list(report.removed_parts))
            .put(key("diagnostic_count"), report.diagnostic_count)
            .put(key("output_sha256"), report.output_sha256)
            .release();
    });
}

PyObject* edit_receipt_dict(const interop::EditReceiptRecord& receipt) {
    return build_result([&] {
        const interop::EditReceiptDto& fields = receipt.fields;
        ReceiptCellRefs refs(receipt);
        PyRef changed(refs.list(receipt.changed_cells));
        DictBuilder dict;
        dict.put(key("schema_version"), fields.schema_version)
            .put(key("base_revision"), fields.base_revision)
            .put(key("result_revision"), fields.result_revision)
            .put(key("applied_change_count"), fields.applied_change_count)
            .set(key("changed_cells"), Py_XNewRef(changed.get()))
            .set(key("calculation_changed_cells"),
                 changed ? refs.list(receipt.calculation_changed_cells, receipt.changed_cells,
                                     changed.get())
                         : nullptr)
            .set(key("created_sheet_ids"), int_list(fields.created_sheet_ids))
            .put(key("topology_changed"), fields.topology_changed)
            .put(key("calculation_metadata_changed"), fields.calculation_metadata_changed);
        if (fields.changed_table_ids)
            dict.set(key("changed_table_ids"), int_list(*fields.changed_table_ids));
        return dict.release();
    });
}

PyObject* calculation_summary_dict(const interop::CalculationSummaryDto& summary) {
    return build_result([&] {
        return DictBuilder()
            .put(key("schema_version"), summary.schema_version)
            .put(key("semantic_revision"), summary.semantic_revision)
            .put(key("formula_count"), summary.formula_count)
            .put(key("value_count"), summary.value_count)
            .put(key("unavailable_count"), summary.unavailable_count)
            .put(key("materialized_cell_count"), summary.materialized_cell_count)
            .release();
    });
}

PyObject* calculation_report_dict(const interop::CalculationReportSource& report) {
    return build_result([&] { return report_dict(report); });
}

}  // namespace gridmint::bindings::python
