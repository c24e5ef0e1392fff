#pragma once

// What one stored cell holds: a literal value or a formula with its metadata and cached
// source value, and a number format. A sheet's cell store keeps
// CellRecords: a number, logical, error or blank is held in the record itself, while text,
// formulas and formats are shared, immutable objects, so a record never owns heap memory of
// its own and copying one copies at most two references.

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <new>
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

// An immutable object shared by the cells that hold it (a text, a formula, a number format):
// one pointer wide, with the reference count in the object's own allocation. They compare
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

    // The shared object as one word (its node's address), for a holder that keeps the address
    // beside a tag (CellValue). into_word hands the object's reference over to the word;
    // the static functions work on a word that holds one.
    std::uintptr_t into_word() && noexcept { return reinterpret_cast<std::uintptr_t>(node_.detach()); }
    static SharedPart share_word(std::uintptr_t word) noexcept {
        return SharedPart(calculation::persistent_store::IntrusiveRef<const Node>::share(node_of(word)));
    }
    static const T& value_of_word(std::uintptr_t word) noexcept { return node_of(word)->value; }
    static void retain_word(std::uintptr_t word) noexcept { node_of(word)->retain(); }
    static void release_word(std::uintptr_t word) noexcept { node_of(word)->release(); }

    // A shared object built in `storage` (node_bytes() bytes aligned to node_alignment()) inside an
    // allocation that `value` itself owns through one of its members, which frees it when
    // that member lets go: a formula held in the allocation of its text. When the last
    // reference goes, the value is moved out before the node is destroyed, so the
    // allocation is freed only after the node is gone.
    static SharedPart make_in(void* storage, T value) {
        Node* node = new (storage) Node(std::move(value));
        node->in_block = true;
        return SharedPart(calculation::persistent_store::IntrusiveRef<const Node>::adopt(node));
    }
    static constexpr std::size_t node_bytes() noexcept { return sizeof(Node); }
    static constexpr std::size_t node_alignment() noexcept { return alignof(Node); }

private:
    struct Node {
        explicit Node(T part) : value(std::move(part)) {}
        void retain() const noexcept { references.fetch_add(1, std::memory_order_relaxed); }
        void release() const noexcept {
            if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            if (!in_block) {
                delete this;
                return;
            }
            Node* node = const_cast<Node*>(this);
            // Destroyed after the node, it frees the allocation the node was built in.
            [[maybe_unused]] T owner = std::move(node->value);
            node->~Node();
        }
        mutable std::atomic<std::uint32_t> references{1};
        bool in_block = false;  // built by make_in
        T value;
    };
    explicit SharedPart(calculation::persistent_store::IntrusiveRef<const Node> node) noexcept
        : node_(std::move(node)) {}

    static const Node* node_of(std::uintptr_t word) noexcept { return reinterpret_cast<const Node*>(word); }

    calculation::persistent_store::IntrusiveRef<const Node> node_;
};

// The stored value of a cell, one word wide: a number is its own bits, and every other
// kind is boxed in a pattern no number takes (a negative quiet NaN whose top 16 bits are
// 0xFFF9 to 0xFFFD), the tag in those bits and its payload (a logical, an error's number,
// the address of a shared text or formula) in the low 48. A number whose bits fall among
// the tags can only be a NaN; it is kept as the machine's default NaN. Text is an
// immutable shared string, so a value copies without touching the heap and every cell
// that names one shared-string item holds the same text.
class CellValue {
public:
    enum class Kind : std::uint8_t { Blank = 0, Number = 1, Text = 2, Logical = 3, Error = 4 };
    using SharedText = SharedPart<std::string>;

    CellValue() noexcept = default;  // blank
    static CellValue blank() noexcept { return CellValue(); }
    static CellValue number(double value) noexcept {
        auto bits = std::bit_cast<std::uint64_t>(value);
        if (boxed(bits)) bits = default_nan_bits;
        return CellValue(bits);
    }
    static CellValue text(std::string value) {
        return shared_text(SharedText::make(std::move(value)));
    }
    // `value` must not be null.
    static CellValue shared_text(SharedText value) noexcept {
        return CellValue(box(Tag::Text, std::move(value).into_word()));
    }
    static CellValue logical(bool value) noexcept { return CellValue(box(Tag::Logical, value ? 1 : 0)); }
    static CellValue error(ErrorValue value) noexcept {
        return CellValue(box(Tag::Error, static_cast<std::uint64_t>(value)));
    }

    CellValue(const CellValue& other) noexcept : bits_(other.bits_) { retain(); }
    CellValue(CellValue&& other) noexcept : bits_(std::exchange(other.bits_, blank_bits)) {}
    CellValue& operator=(const CellValue& other) noexcept {
        CellValue(other).swap(*this);
        return *this;
    }
    CellValue& operator=(CellValue&& other) noexcept {
        CellValue(std::move(other)).swap(*this);
        return *this;
    }
    ~CellValue() { release(); }

    Kind kind() const noexcept {
        if (!boxed(bits_)) return Kind::Number;
        static constexpr Kind kinds[] = {Kind::Blank, Kind::Text, Kind::Logical, Kind::Error};
        return kinds[tag_of(bits_) - static_cast<std::uint64_t>(Tag::Blank)];
    }
    bool is_blank() const noexcept { return bits_ == blank_bits; }
    double as_number() const noexcept { return std::bit_cast<double>(bits_); }
    const std::string& as_text() const noexcept { return SharedText::value_of_word(payload()); }
    SharedText as_shared_text() const noexcept { return SharedText::share_word(payload()); }
    bool as_logical() const noexcept { return payload() != 0; }
    ErrorValue as_error() const noexcept { return static_cast<ErrorValue>(payload()); }

    // Numbers compare as numbers, texts by their characters, not by their storage.
    friend bool operator==(const CellValue& left, const CellValue& right) noexcept {
        const Kind kind = left.kind();
        if (kind != right.kind()) return false;
        if (kind == Kind::Number) return left.as_number() == right.as_number();
        if (kind == Kind::Text) return left.as_text() == right.as_text();
        return left.bits_ == right.bits_;
    }

private:
    friend class CellContent;

    // A formula is boxed too (never the value of a literal): a CellContent keeps it in its
    // value's place, so that a literal and a formula take the same word.
    using SharedFormula = SharedPart<FormulaCell>;
    enum class Tag : std::uint64_t { Blank = 0xFFF9, Text = 0xFFFA, Logical = 0xFFFB, Error = 0xFFFC, Formula = 0xFFFD };
    static constexpr unsigned tag_shift = 48;
    static constexpr std::uint64_t payload_mask = (std::uint64_t{1} << tag_shift) - 1;
    static constexpr std::uint64_t default_nan_bits = 0xFFF8'0000'0000'0000;

    static constexpr std::uint64_t tag_of(std::uint64_t bits) noexcept { return bits >> tag_shift; }
    static constexpr bool boxed(std::uint64_t bits) noexcept {
        return tag_of(bits) - static_cast<std::uint64_t>(Tag::Blank) <=
               static_cast<std::uint64_t>(Tag::Formula) - static_cast<std::uint64_t>(Tag::Blank);
    }
    // A shared object's address must fit the payload (user-space addresses of the 48-bit address
    // spaces this runs on do).
    static std::uint64_t box(Tag tag, std::uintptr_t payload) noexcept {
        if ((static_cast<std::uint64_t>(payload) & ~payload_mask) != 0) std::abort();
        return (static_cast<std::uint64_t>(tag) << tag_shift) | payload;
    }
    static constexpr std::uint64_t blank_bits = static_cast<std::uint64_t>(Tag::Blank) << tag_shift;

    static CellValue formula(SharedFormula formula) noexcept {
        return CellValue(box(Tag::Formula, std::move(formula).into_word()));
    }
    bool holds_formula() const noexcept { return tag_of(bits_) == static_cast<std::uint64_t>(Tag::Formula); }
    const FormulaCell& formula_part() const noexcept { return SharedFormula::value_of_word(payload()); }

    explicit CellValue(std::uint64_t bits) noexcept : bits_(bits) {}
    std::uintptr_t payload() const noexcept { return static_cast<std::uintptr_t>(bits_ & payload_mask); }
    void swap(CellValue& other) noexcept { std::swap(bits_, other.bits_); }
    void retain() const noexcept {
        if (tag_of(bits_) == static_cast<std::uint64_t>(Tag::Text)) SharedText::retain_word(payload());
        else if (holds_formula()) SharedFormula::retain_word(payload());
    }
    void release() const noexcept {
        if (tag_of(bits_) == static_cast<std::uint64_t>(Tag::Text)) SharedText::release_word(payload());
        else if (holds_formula()) SharedFormula::release_word(payload());
    }

    std::uint64_t bits_ = blank_bits;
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
// Texts compare by identity here; compare view() for their characters.
class SharedChars {
public:
    SharedChars() noexcept = default;
    // Throws std::length_error for more than 2^32 - 1 characters.
    static SharedChars make(std::string_view chars);
    // The same, with `room` more bytes aligned to `alignment` (at most that of operator
    // new) after the characters in the same allocation, whose address goes to `room_at`.
    // The allocation lives as long as the text: an object placed in the room must hold the
    // text (see SharedPart::make_in).
    static SharedChars make_with_room(std::string_view chars, std::size_t room, std::size_t alignment,
                                      void*& room_at);

    // The characters; the text must not be null.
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
// pieces are packed: the text is a shared counted string, a Normal metadata costs nothing
// and any other is one pointer to a shared object, and the source value keeps its kind in
// one byte beside its one-word value. Shared as a cell's content, a formula is 40 bytes
// with its reference count, plus its text.
class FormulaCell {
public:
    FormulaCell() noexcept = default;
    FormulaCell(const FormulaCell& other) = default;
    FormulaCell& operator=(const FormulaCell& other) = default;
    // A moved-from formula keeps no source value.
    FormulaCell(FormulaCell&& other) noexcept;
    FormulaCell& operator=(FormulaCell&& other) noexcept;

    std::optional<std::string_view> text() const {
        if (!text_) return std::nullopt;
        return text_.view();
    }
    const FormulaMetadata& metadata() const { return metadata_ ? *metadata_ : normal_formula_metadata; }
    // The shared metadata, null for Normal.
    const SharedFormulaMetadata& shared_metadata() const { return metadata_; }
    SourceValueState::Kind source_kind() const { return source_kind_; }
    SourceValueState source_value() const { return {source_kind_, saved_}; }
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
    friend class CellContent;

    SharedChars text_;
    SharedFormulaMetadata metadata_;
    CellValue saved_;  // blank unless the source value is Saved
    SourceValueState::Kind source_kind_ = SourceValueState::Kind::Missing;
    bool always_calculate_ = false;
};

// The content kind byte of the fingerprint is 0 for a literal, 1 for a formula. A literal
// is held inline; a formula is an immutable shared object, so copying content never
// allocates. Both live in one CellValue word (a formula in its own box).
class CellContent {
public:
    CellContent() = default;  // a blank literal
    static CellContent literal(CellValue value) { return CellContent(std::move(value)); }
    static CellContent formula(FormulaCell formula) {
        return CellContent(CellValue::formula(CellValue::SharedFormula::make(std::move(formula))));
    }
    // A formula given `text` (in place of any it has) in one allocation with its text: a
    // reader that makes many formulas saves an allocation and its overhead per formula.
    static CellContent formula(FormulaCell formula, std::string_view text);

    bool is_formula() const { return value_.holds_formula(); }
    // Throws std::bad_variant_access for a formula.
    const CellValue& as_literal() const {
        if (is_formula()) throw std::bad_variant_access();
        return value_;
    }
    // Throws std::bad_variant_access for a literal.
    const FormulaCell& as_formula() const {
        if (!is_formula()) throw std::bad_variant_access();
        return value_.formula_part();
    }

    // Formulas compare by their contents, not by their storage.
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

// The default format's shared object when `format` is the default, else a new shared object.
SharedNumberFormat share_number_format(NumberFormat format);

// A stored cell, 16 bytes. Its position is its key in the sheet's cell store, not part of
// the record.
struct CellRecord {
    CellContent content;
    SharedNumberFormat format;

    // A record whose format is shared through share_number_format.
    static CellRecord make(CellContent content, NumberFormat format);
};
static_assert(sizeof(CellRecord) == 16, "a cell record is its value word and its format's reference");

}  // namespace gridmint::workbook

// A cell's key holds its row and column in 34 bits (see cell_key in sheet.hpp).
template <>
struct gridmint::calculation::persistent_store::RadixLeafKey<gridmint::workbook::CellRecord> {
    using type = std::uint64_t;
};
