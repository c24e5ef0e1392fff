#pragma once

// What one stored cell holds: a literal value or a formula with its metadata and cached
// source value, and a number format. A sheet's cell store keeps
// CellRecords: a number, logical, error or blank is held in the record itself, while text,
// formulas and formats are shared, immutable parts, so a record never owns heap memory of
// its own and copying one copies at most two references.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "calculation/persistent_store/intrusive_ref.hpp"
#include "calculation/persistent_store/radix_leaf_key.hpp"
#include "workbook/address.hpp"

namespace gridmint::workbook {

// The ten storable error literals, numbered in ERROR.TYPE order.
enum class ErrorValue : std::uint8_t {
    Null = 0,
    Div0 = 1,
    Value = 2,
    Ref = 3,
    Name = 4,
    Num = 5,
    NA = 6,
    GettingData = 7,
    Spill = 8,
    Calc = 9,
};

inline constexpr std::string_view error_value_literals[] = {
    "#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?",
    "#NUM!",  "#N/A",    "#GETTING_DATA", "#SPILL!", "#CALC!",
};

constexpr std::string_view error_literal(ErrorValue error) {
    return error_value_literals[static_cast<std::size_t>(error)];
}

class FormulaCell;

// An immutable part shared by the cells that hold it (a text, a formula, a number format):
// one pointer wide, with the reference count in the part's own allocation. Parts compare
// by identity here; compare *a == *b for their contents.
template <class T>
class SharedPart {
public:
    SharedPart() noexcept = default;
    static SharedPart make(T value) {
        return SharedPart(calculation::persistent_store::IntrusiveRef<const Node>::adopt(new Node(std::move(value))));
    }

    const T* get() const noexcept { return node_ ? &node_->value : nullptr; }
    const T& operator*() const noexcept { return node_->value; }
    const T* operator->() const noexcept { return &node_->value; }
    explicit operator bool() const noexcept { return static_cast<bool>(node_); }
    friend bool operator==(const SharedPart& a, const SharedPart& b) noexcept { return a.node_ == b.node_; }

private:
    struct Node {
        explicit Node(T part) : value(std::move(part)) {}
        void retain() const noexcept { references.fetch_add(1, std::memory_order_relaxed); }
        void release() const noexcept {
            if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        }
        mutable std::atomic<std::uint32_t> references{1};
        T value;
    };
    explicit SharedPart(calculation::persistent_store::IntrusiveRef<const Node> node) noexcept
        : node_(std::move(node)) {}

    calculation::persistent_store::IntrusiveRef<const Node> node_;
};

// The stored value of a cell. The variant order is the kind order: Blank, Number, Text,
// Logical, Error. Text is an immutable shared string, so a value copies without touching
// the heap and every cell that names one shared-string item holds the same text.
class CellValue {
public:
    enum class Kind : std::uint8_t { Blank = 0, Number = 1, Text = 2, Logical = 3, Error = 4 };
    struct Blank {
        friend bool operator==(Blank, Blank) = default;
    };
    using SharedText = SharedPart<std::string>;

    CellValue() = default;  // blank
    static CellValue blank() { return CellValue(); }
    static CellValue number(double value) { return CellValue(Storage(std::in_place_index<1>, value)); }
    static CellValue text(std::string value) {
        return shared_text(SharedText::make(std::move(value)));
    }
    // `value` must not be null.
    static CellValue shared_text(SharedText value) {
        return CellValue(Storage(std::in_place_index<2>, std::move(value)));
    }
    static CellValue logical(bool value) { return CellValue(Storage(std::in_place_index<3>, value)); }
    static CellValue error(ErrorValue value) { return CellValue(Storage(std::in_place_index<4>, value)); }

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    bool is_blank() const { return kind() == Kind::Blank; }
    double as_number() const { return std::get<1>(storage_); }
    const std::string& as_text() const { return *std::get<2>(storage_); }
    const SharedText& as_shared_text() const { return std::get<2>(storage_); }
    bool as_logical() const { return std::get<3>(storage_); }
    ErrorValue as_error() const { return std::get<4>(storage_); }

    // Texts compare by their characters, not by their storage.
    friend bool operator==(const CellValue& left, const CellValue& right) {
        if (left.kind() != right.kind()) return false;
        if (left.kind() == Kind::Text) return left.as_text() == right.as_text();
        return left.storage_ == right.storage_;
    }

private:
    friend class CellContent;

    // The last alternative is never the storage of a value: it is a formula, which a
    // CellContent keeps in its value's place so that a literal and a formula take the same
    // 16 bytes (a variant over the two would add a second tag and eight bytes a cell).
    using SharedFormula = SharedPart<FormulaCell>;
    using Storage = std::variant<Blank, double, SharedText, bool, ErrorValue, SharedFormula>;
    static constexpr std::size_t formula_index = 5;
    explicit CellValue(Storage storage) : storage_(std::move(storage)) {}

    Storage storage_;
};

// The cached result that came with a formula from its source package. Calculated results
// never live here.
struct SourceValueState {
    enum class Kind : std::uint8_t { Missing, Saved, Invalid };

    Kind kind = Kind::Missing;
    CellValue saved;  // meaningful only for Saved

    static SourceValueState missing() { return {}; }
    static SourceValueState invalid() { return {Kind::Invalid, {}}; }
    static SourceValueState saved_value(CellValue value) { return {Kind::Saved, std::move(value)}; }

    friend bool operator==(const SourceValueState&, const SourceValueState&) = default;
};

namespace formula_metadata {

struct Normal {
    friend bool operator==(const Normal&, const Normal&) = default;
};

// A cell of a shared-formula group. `anchor` is present on the cells that follow the
// group's anchor cell (their formula element carries no text).
struct Shared {
    std::uint32_t group_index = 0;
    std::optional<CellAddress> anchor;
    std::optional<CellRange> range;
    friend bool operator==(const Shared&, const Shared&) = default;
};

struct LegacyArray {
    CellRange range;
    bool always_calculate_array = false;
    friend bool operator==(const LegacyArray&, const LegacyArray&) = default;
};

struct DynamicArray {
    std::optional<CellRange> range;
    bool always_calculate_array = false;
    friend bool operator==(const DynamicArray&, const DynamicArray&) = default;
};

struct DataTable {
    std::optional<CellAddress> first_input;   // r1
    std::optional<CellAddress> second_input;  // r2
    CellRange range;
    bool two_dimensional = false;  // dt2D
    bool row_input = false;        // dtr
    bool first_input_deleted = false;   // del1
    bool second_input_deleted = false;  // del2
    friend bool operator==(const DataTable&, const DataTable&) = default;
};

}  // namespace formula_metadata

// Variant order is the metadata kind byte of the fingerprint: 0 Normal ... 4 DataTable.
using FormulaMetadata =
    std::variant<formula_metadata::Normal, formula_metadata::Shared, formula_metadata::LegacyArray,
                 formula_metadata::DynamicArray, formula_metadata::DataTable>;

// The text of a formula: an immutable string shared by the cells that hold it, one
// pointer wide, with its reference count and length in the allocation of its characters.
// Parts compare by identity here; compare view() for their characters.
class SharedChars {
public:
    SharedChars() noexcept = default;
    // Throws std::length_error for more than 2^32 - 1 characters.
    static SharedChars make(std::string_view chars);

    // The characters; the part must not be null.
    std::string_view view() const noexcept { return {node_->chars(), node_->size}; }
    explicit operator bool() const noexcept { return static_cast<bool>(node_); }
    friend bool operator==(const SharedChars& a, const SharedChars& b) noexcept { return a.node_ == b.node_; }

private:
    struct Node {
        void retain() const noexcept { references.fetch_add(1, std::memory_order_relaxed); }
        void release() const noexcept;
        const char* chars() const noexcept { return reinterpret_cast<const char*>(this + 1); }

        mutable std::atomic<std::uint32_t> references{1};
        std::uint32_t size = 0;
        // the characters follow
    };
    explicit SharedChars(calculation::persistent_store::IntrusiveRef<const Node> node) noexcept
        : node_(std::move(node)) {}

    calculation::persistent_store::IntrusiveRef<const Node> node_;
};

// A formula metadata other than Normal, shared by the cells that have the same one (the
// followers of one shared-formula group).
using SharedFormulaMetadata = SharedPart<FormulaMetadata>;

// The metadata of every Normal formula, which stores none.
inline const FormulaMetadata normal_formula_metadata{};

// A formula as a cell stores it: its text (without the leading "="), metadata, cached
// source value and the ca attribute. Most formulas are Normal and have a text, so the
// parts are packed: the text is a shared counted string, a Normal metadata costs nothing
// and any other is one pointer to a shared part, and the source value keeps its kind in
// one byte beside its payload. Shared as a cell's content, a formula is 40 bytes with its
// reference count, plus its text.
class FormulaCell {
public:
    FormulaCell() noexcept {}
    FormulaCell(const FormulaCell& other);
    FormulaCell(FormulaCell&& other) noexcept;
    FormulaCell& operator=(const FormulaCell& other);
    FormulaCell& operator=(FormulaCell&& other) noexcept;
    ~FormulaCell() { clear_saved(); }

    std::optional<std::string_view> text() const {
        if (!text_) return std::nullopt;
        return text_.view();
    }
    const FormulaMetadata& metadata() const { return metadata_ ? *metadata_ : normal_formula_metadata; }
    // The metadata part, null for Normal.
    const SharedFormulaMetadata& shared_metadata() const { return metadata_; }
    SourceValueState::Kind source_kind() const;
    SourceValueState source_value() const;
    bool always_calculate() const { return always_calculate_; }

    void set_text(std::optional<std::string_view> text) {
        text_ = text ? SharedChars::make(*text) : SharedChars();
    }
    void set_metadata(const FormulaMetadata& metadata);
    // `metadata` null for Normal; must not hold Normal.
    void set_metadata(SharedFormulaMetadata metadata) { metadata_ = std::move(metadata); }
    void set_source_value(const SourceValueState& source_value);
    void set_always_calculate(bool always_calculate) { always_calculate_ = always_calculate; }

    // The range of a multi-cell array formula anchored at (row, column): LegacyArray, or
    // DynamicArray with a range, whose range starts at that cell and covers more than one.
    std::optional<CellRange> anchored_array_range(std::uint32_t row, std::uint32_t column) const;

    friend bool operator==(const FormulaCell& left, const FormulaCell& right);

private:
    // The source kind and, for a saved value, its value kind: Missing, Invalid, then
    // Saved + the CellValue kind.
    enum class SourceTag : std::uint8_t { Missing = 0, Invalid = 1, Saved = 2 };

    void clear_saved() noexcept;
    void copy_saved(const FormulaCell& other);
    void move_saved(FormulaCell& other) noexcept;
    CellValue::Kind saved_kind() const {
        return static_cast<CellValue::Kind>(static_cast<std::uint8_t>(source_tag_) - static_cast<std::uint8_t>(SourceTag::Saved));
    }

    SharedChars text_;
    SharedFormulaMetadata metadata_;
    union {
        double number_;
        CellValue::SharedText saved_text_;
        bool logical_;
        ErrorValue error_;
    };
    SourceTag source_tag_ = SourceTag::Missing;
    bool always_calculate_ = false;
};

// The content kind byte of the fingerprint is 0 for a literal, 1 for a formula. A literal
// is held inline; a formula is an immutable shared part, so copying content never
// allocates. Both live in one CellValue's storage (its formula alternative).
class CellContent {
public:
    CellContent() = default;  // a blank literal
    static CellContent literal(CellValue value) { return CellContent(std::move(value)); }
    static CellContent formula(FormulaCell formula) {
        return CellContent(CellValue(CellValue::Storage(std::in_place_index<CellValue::formula_index>,
                                                        CellValue::SharedFormula::make(std::move(formula)))));
    }

    bool is_formula() const { return value_.storage_.index() == CellValue::formula_index; }
    // Throws std::bad_variant_access for a formula.
    const CellValue& as_literal() const {
        if (is_formula()) throw std::bad_variant_access();
        return value_;
    }
    const FormulaCell& as_formula() const { return *std::get<CellValue::formula_index>(value_.storage_); }

    // Formulas compare by their parts, not by their storage.
    friend bool operator==(const CellContent& left, const CellContent& right) {
        if (left.is_formula() != right.is_formula()) return false;
        if (left.is_formula()) return left.as_formula() == right.as_formula();
        return left.value_ == right.value_;
    }

private:
    explicit CellContent(CellValue value) : value_(std::move(value)) {}

    CellValue value_;
};

enum class NumberFormatKind : std::uint8_t {
    General = 0,
    Number = 1,
    Date = 2,
    Time = 3,
    DateTime = 4,
    Duration = 5,
};

struct NumberFormat {
    std::optional<std::string> code;
    std::uint32_t id = 0;  // built-in below 164, custom from 164
    NumberFormatKind kind = NumberFormatKind::General;

    // No code, id 0, General.
    bool is_default() const { return !code && id == 0 && kind == NumberFormatKind::General; }

    friend bool operator==(const NumberFormat&, const NumberFormat&) = default;
};

// A number format shared by every cell that has it.
using SharedNumberFormat = SharedPart<NumberFormat>;

// The all-default format, made once per process and shared by every cell that has it.
const SharedNumberFormat& default_number_format();

// The default format's shared part when `format` is the default, else a new shared part.
SharedNumberFormat share_number_format(NumberFormat format);

// A stored cell. Its position is its key in the sheet's cell store, not part of the record.
struct CellRecord {
    CellContent content;
    SharedNumberFormat format;

    // A record whose format is shared through share_number_format.
    static CellRecord make(CellContent content, NumberFormat format);
};

}  // namespace gridmint::workbook

// A cell's key holds its row and column in 34 bits (see cell_key in sheet.hpp).
template <>
struct gridmint::calculation::persistent_store::RadixLeafKey<gridmint::workbook::CellRecord> {
    using type = std::uint64_t;
};
