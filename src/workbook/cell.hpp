#pragma once

// What one stored cell holds: a literal value or a formula with its metadata and cached
// source value, and a number format. A sheet's cell store keeps
// CellRecords: a number, logical, error or blank is held in the record itself, while text,
// formulas and formats are shared, immutable objects, so a record never owns heap memory of
// its own and copying one copies at most two references.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
    "#NULL!", "#DIV/0!", "#VALUE!",       "#REF!",   "#NAME?",
    "#NUM!",  "#N/A",    "#GETTING_DATA", "#SPILL!", "#CALC!",
};

constexpr std::string_view error_literal(ErrorValue error) {
    return error_value_literals[static_cast<std::size_t>(error)];
}

class FormulaCell;
class CellContent;

// An immutable object shared by the cells that hold it (a text, a formula, a number format):
// one pointer wide, with the reference count in the object's own allocation. They compare
// by identity here; compare *a == *b for their contents.
template <class T>
class SharedPart {
public:
    SharedPart() noexcept = default;
    static SharedPart make(T value) {
        return SharedPart(calculation::persistent_store::IntrusiveRef<const Node>::adopt(
            new Node(std::move(value))));
    }

    const T* get() const noexcept { return node_ ? &node_->value : nullptr; }
    const T& operator*() const noexcept { return node_->value; }
    const T* operator->() const noexcept { return &node_->value; }
    explicit operator bool() const noexcept { return static_cast<bool>(node_); }
    friend bool operator==(const SharedPart& a, const SharedPart& b) noexcept {
        return a.node_ == b.node_;
    }

    // The shared object as one word (its node's address), for a holder that keeps the address
    // beside a tag (CellValue). into_word hands the object's reference over to the word;
    // the static functions work on a word that holds one.
    std::uintptr_t into_word() && noexcept {
        return reinterpret_cast<std::uintptr_t>(node_.detach());
    }
    static SharedPart share_word(std::uintptr_t word) noexcept {
        return SharedPart(
            calculation::persistent_store::IntrusiveRef<const Node>::share(node_of(word)));
    }
    static const T& value_of_word(std::uintptr_t word) noexcept { return node_of(word)->value; }
    static void retain_word(std::uintptr_t word) noexcept { node_of(word)->retain(); }
    static void release_word(std::uintptr_t word) noexcept { node_of(word)->release(); }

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

    static const Node* node_of(std::uintptr_t word) noexcept {
        return reinterpret_cast<const Node*>(word);
    }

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
    static CellValue logical(bool value) noexcept {
        return CellValue(box(Tag::Logical, value ? 1 : 0));
    }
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
    friend class FormulaCell;

    // A formula is boxed too (never the value of a literal): a CellContent keeps a
    // FormulaCell, whose word carries the Formula tag, in its value's place, so that a
    // literal and a formula take the same word and the tag tells them apart.
    enum class Tag : std::uint64_t {
        Blank = 0xFFF9,
        Text = 0xFFFA,
        Logical = 0xFFFB,
        Error = 0xFFFC,
        Formula = 0xFFFD
    };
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
    static constexpr std::uint64_t formula_bits = static_cast<std::uint64_t>(Tag::Formula)
                                                  << tag_shift;
    static constexpr bool holds_formula(std::uint64_t bits) noexcept {
        return tag_of(bits) == static_cast<std::uint64_t>(Tag::Formula);
    }

    explicit CellValue(std::uint64_t bits) noexcept : bits_(bits) {}
    std::uintptr_t payload() const noexcept {
        return static_cast<std::uintptr_t>(bits_ & payload_mask);
    }
    void swap(CellValue& other) noexcept { std::swap(bits_, other.bits_); }
    void retain() const noexcept {
        if (tag_of(bits_) == static_cast<std::uint64_t>(Tag::Text))
            SharedText::retain_word(payload());
    }
    void release() const noexcept {
        if (tag_of(bits_) == static_cast<std::uint64_t>(Tag::Text))
            SharedText::release_word(payload());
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
    // Entered as an ordinary formula that may give an array: it is calculated as a
    // dynamic array but written as an ordinary formula until it spills (or is refused
    // room). A file never sets it.
    bool ordinary_until_spilled = false;
    friend bool operator==(const DynamicArray&, const DynamicArray&) = default;
};

struct DataTable {
    std::optional<CellAddress> first_input;   // r1
    std::optional<CellAddress> second_input;  // r2
    CellRange range;
    bool two_dimensional = false;       // dt2D
    bool row_input = false;             // dtr
    bool first_input_deleted = false;   // del1
    bool second_input_deleted = false;  // del2
    friend bool operator==(const DataTable&, const DataTable&) = default;
};

}  // namespace formula_metadata

// Variant order is the metadata kind byte of the fingerprint: 0 Normal ... 4 DataTable.
using FormulaMetadata =
    std::variant<formula_metadata::Normal, formula_metadata::Shared, formula_metadata::LegacyArray,
                 formula_metadata::DynamicArray, formula_metadata::DataTable>;

// A formula metadata other than Normal, shared by the cells that have the same one (the
// followers of one shared-formula group).
using SharedFormulaMetadata = SharedPart<FormulaMetadata>;

// The metadata of every Normal formula, which stores none.
inline const FormulaMetadata normal_formula_metadata{};

// The metadata a formula is written with: Normal for a dynamic array that is to be written
// as an ordinary formula still, else its own.
inline const FormulaMetadata& written_formula_metadata(const FormulaMetadata& metadata) {
    const auto* dynamic = std::get_if<formula_metadata::DynamicArray>(&metadata);
    return dynamic != nullptr && dynamic->ordinary_until_spilled ? normal_formula_metadata
                                                                 : metadata;
}

// Whether a formula is written as a dynamic array (with the dynamic-array cell metadata).
inline bool written_as_dynamic_array(const FormulaMetadata& metadata) {
    const auto* dynamic = std::get_if<formula_metadata::DynamicArray>(&metadata);
    return dynamic != nullptr && !dynamic->ordinary_until_spilled;
}

// The fields of a formula other than its text, as a builder gathers them before it makes
// the formula with its text in one allocation (a reader making many formulas).
struct FormulaFields {
    SharedFormulaMetadata metadata;  // null for Normal
    SourceValueState source_value;
    bool always_calculate = false;
    // The aca attribute of a formula whose metadata has no field for it (normal, shared and
    // data-table formulas; array formulas keep theirs in the metadata): kept and written
    // back, never read by a calculation.
    bool always_calculate_array = false;

    void set_metadata(const FormulaMetadata& metadata);
};

// A formula as a cell stores it: its text (without the leading "="), metadata, cached
// source value and the ca attribute, in one immutable counted object that copies share.
// The formula is one word, the object's address boxed under the Formula tag of CellValue,
// so a cell's content holds it in place of a value. The object packs the fields, its
// characters last: the count and the text's length, one byte of flags (whether there is a
// text, a metadata other than Normal, a stored source value, the ca attribute and the
// source value's kind, the aca attribute), then the source value's word and the metadata's shared
// object, each only when there is one, then the characters. A source value other than Saved has no
// word (it is blank), and neither has a saved number +0 (what writers that never calculate store
// for every formula), so a Normal formula read from such a file is 9 bytes plus its text. A formula
// without an object is one without text, Normal, Missing and not always calculated. Setters copy
// the object they change when another formula shares it.
class FormulaCell {
public:
    FormulaCell() noexcept = default;
    FormulaCell(const FormulaCell& other) noexcept : bits_(other.bits_) { retain(); }
    // A moved-from formula is the empty one (no text, Normal, Missing).
    FormulaCell(FormulaCell&& other) noexcept
        : bits_(std::exchange(other.bits_, CellValue::formula_bits)) {}
    FormulaCell& operator=(const FormulaCell& other) noexcept {
        FormulaCell(other).swap(*this);
        return *this;
    }
    FormulaCell& operator=(FormulaCell&& other) noexcept {
        FormulaCell(std::move(other)).swap(*this);
        return *this;
    }
    ~FormulaCell() { release(); }

    // A formula with `text` and the other fields.
    static FormulaCell make(std::optional<std::string_view> text, const FormulaFields& fields);

    std::optional<std::string_view> text() const noexcept {
        const Node* n = node();
        if (n == nullptr || (n->flags & has_text_flag) == 0) return std::nullopt;
        return std::string_view(n->chars(), n->text_size);
    }
    const FormulaMetadata& metadata() const noexcept {
        const Node* n = node();
        if (n == nullptr || (n->flags & has_metadata_flag) == 0) return normal_formula_metadata;
        return **n->metadata();
    }
    // The shared metadata, null for Normal.
    const SharedFormulaMetadata& shared_metadata() const noexcept {
        static const SharedFormulaMetadata none;
        const Node* n = node();
        if (n == nullptr || (n->flags & has_metadata_flag) == 0) return none;
        return *n->metadata();
    }
    SourceValueState::Kind source_kind() const noexcept {
        const Node* n = node();
        return n == nullptr
                   ? SourceValueState::Kind::Missing
                   : static_cast<SourceValueState::Kind>((n->flags >> source_kind_shift) & 3);
    }
    SourceValueState source_value() const {
        const Node* n = node();
        if (n == nullptr) return {};
        return {source_kind(), n->saved()};
    }
    bool always_calculate() const noexcept {
        const Node* n = node();
        return n != nullptr && (n->flags & always_calculate_flag) != 0;
    }
    // The aca attribute of a formula without an array metadata (see FormulaFields).
    bool always_calculate_array() const noexcept {
        const Node* n = node();
        return n != nullptr && (n->flags & always_calculate_array_flag) != 0;
    }
    // The fields other than the text.
    FormulaFields fields() const {
        return {shared_metadata(), source_value(), always_calculate(), always_calculate_array()};
    }

    void set_text(std::optional<std::string_view> text);
    void set_metadata(const FormulaMetadata& metadata);
    // `metadata` null for Normal; must not hold Normal.
    void set_metadata(SharedFormulaMetadata metadata);
    void set_source_value(const SourceValueState& source_value);
    void set_always_calculate(bool always_calculate);

    // The range of a multi-cell array formula anchored at (row, column): LegacyArray, or
    // DynamicArray with a range, whose range starts at that cell and covers more than one.
    std::optional<CellRange> anchored_array_range(std::uint32_t row, std::uint32_t column) const;

    // The address of the shared object (null for the empty formula): two formulas with the
    // same one share their fields; a walk may prefetch it.
    const void* storage() const noexcept { return node(); }

    friend bool operator==(const FormulaCell& left, const FormulaCell& right);

private:
    friend class CellContent;

    static constexpr std::uint8_t has_text_flag = 1;
    static constexpr std::uint8_t has_metadata_flag = 2;
    static constexpr std::uint8_t always_calculate_flag = 4;
    static constexpr unsigned source_kind_shift = 3;  // two bits
    static constexpr std::uint8_t has_saved_flag = 32;
    // The object lives in the formula arena (all but the ones with the longest texts).
    static constexpr std::uint8_t in_arena_flag = 64;
    static constexpr std::uint8_t always_calculate_array_flag = 128;

    struct Node {
        mutable std::atomic<std::uint32_t> references{1};
        std::uint32_t text_size = 0;
        std::uint8_t flags = 0;
        // then, from slots_offset, the saved value's word when has_saved_flag is set and the
        // metadata's shared object when has_metadata_flag is set; then the characters (at
        // plain_chars_offset when there is neither)

        static constexpr std::size_t slots_offset = 16;
        static std::size_t slot_count(std::uint8_t flags) noexcept {
            return ((flags & has_saved_flag) != 0 ? 1 : 0) +
                   ((flags & has_metadata_flag) != 0 ? 1 : 0);
        }
        static std::size_t chars_offset(std::uint8_t flags) noexcept {
            const std::size_t slots = slot_count(flags);
            return slots == 0 ? plain_chars_offset : slots_offset + 8 * slots;
        }
        const char* chars() const noexcept {
            return reinterpret_cast<const char*>(this) + chars_offset(flags);
        }
        // The object's size in bytes.
        std::size_t bytes() const noexcept {
            return std::max(sizeof(Node), chars_offset(flags) + text_size);
        }
        char* slot(std::size_t index) const noexcept {
            return reinterpret_cast<char*>(const_cast<Node*>(this)) + slots_offset + 8 * index;
        }
        CellValue* saved_slot() const noexcept {
            return std::launder(reinterpret_cast<CellValue*>(slot(0)));
        }
        SharedFormulaMetadata* metadata() const noexcept {
            return std::launder(reinterpret_cast<SharedFormulaMetadata*>(
                slot((flags & has_saved_flag) != 0 ? 1 : 0)));
        }
        // The saved value: blank unless the source value is Saved, +0 when that has no word.
        CellValue saved() const noexcept {
            if ((flags & has_saved_flag) != 0) return *saved_slot();
            if (static_cast<SourceValueState::Kind>((flags >> source_kind_shift) & 3) ==
                SourceValueState::Kind::Saved)
                return CellValue::number(0.0);
            return CellValue::blank();
        }
    };
    static constexpr std::size_t plain_chars_offset = offsetof(Node, flags) + 1;
    // Whether a source value needs its word stored (see the class comment).
    static bool stores_saved(SourceValueState::Kind kind, const CellValue& saved) noexcept {
        return kind == SourceValueState::Kind::Saved && saved.bits_ != 0;
    }

    explicit FormulaCell(Node* node) noexcept
        : bits_(CellValue::box(CellValue::Tag::Formula, reinterpret_cast<std::uintptr_t>(node))) {}
    Node* node() const noexcept { return reinterpret_cast<Node*>(bits_ & CellValue::payload_mask); }
    static Node* build(std::optional<std::string_view> text, const FormulaFields& fields);
    static void destroy(Node* node) noexcept;
    // The object to change flags in: this formula's own, copied first
    // when shared, made when there is none.
    Node& own_node();
    void swap(FormulaCell& other) noexcept { std::swap(bits_, other.bits_); }
    void retain() const noexcept {
        if (const Node* n = node()) n->references.fetch_add(1, std::memory_order_relaxed);
    }
    void release() const noexcept {
        Node* n = node();
        if (n != nullptr && n->references.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
    }

    std::uint64_t bits_ = CellValue::formula_bits;  // the Formula tag and the object's address
};

// The content kind byte of the fingerprint is 0 for a literal, 1 for a formula. Both are
// one word: a literal is its CellValue, a formula its FormulaCell (an immutable shared
// object boxed under the Formula tag), so copying content never allocates. Both are
// standard-layout types whose one member is that word, so the tag is read through either.
class CellContent {
public:
    CellContent() noexcept : value_() {}  // a blank literal
    static CellContent literal(CellValue value) noexcept { return CellContent(std::move(value)); }
    static CellContent formula(FormulaCell formula) noexcept {
        return CellContent(std::move(formula));
    }
    // A formula given `text` (in place of any it has), made in one allocation with it.
    static CellContent formula(const FormulaCell& formula, std::string_view text) {
        return CellContent(FormulaCell::make(text, formula.fields()));
    }
    static CellContent formula(const FormulaFields& fields, std::optional<std::string_view> text) {
        return CellContent(FormulaCell::make(text, fields));
    }

    CellContent(const CellContent& other) noexcept {
        if (other.is_formula())
            new (&formula_) FormulaCell(other.formula_);
        else
            new (&value_) CellValue(other.value_);
    }
    CellContent(CellContent&& other) noexcept {
        if (other.is_formula())
            new (&formula_) FormulaCell(std::move(other.formula_));
        else
            new (&value_) CellValue(std::move(other.value_));
    }
    CellContent& operator=(const CellContent& other) noexcept {
        if (this != &other) {
            CellContent copy(other);
            destroy();
            new (this) CellContent(std::move(copy));
        }
        return *this;
    }
    CellContent& operator=(CellContent&& other) noexcept {
        if (this != &other) {
            CellContent moved(std::move(other));
            destroy();
            new (this) CellContent(std::move(moved));
        }
        return *this;
    }
    ~CellContent() { destroy(); }

    bool is_formula() const noexcept { return CellValue::holds_formula(value_.bits_); }
    // Throws std::bad_variant_access for a formula.
    const CellValue& as_literal() const {
        if (is_formula()) throw std::bad_variant_access();
        return value_;
    }
    // Throws std::bad_variant_access for a literal.
    const FormulaCell& as_formula() const {
        if (!is_formula()) throw std::bad_variant_access();
        return formula_;
    }

    // Formulas compare by their contents, not by their storage.
    friend bool operator==(const CellContent& left, const CellContent& right) {
        if (left.is_formula() != right.is_formula()) return false;
        if (left.is_formula()) return left.formula_ == right.formula_;
        return left.value_ == right.value_;
    }

private:
    explicit CellContent(CellValue value) noexcept : value_(std::move(value)) {}
    explicit CellContent(FormulaCell formula) noexcept : formula_(std::move(formula)) {}
    void destroy() noexcept {
        if (is_formula())
            formula_.~FormulaCell();
        else
            value_.~CellValue();
    }

    union {
        CellValue value_;
        FormulaCell formula_;
    };
};
static_assert(std::is_standard_layout_v<CellValue> && std::is_standard_layout_v<FormulaCell>,
              "a content reads its tag through either member");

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
static_assert(sizeof(CellRecord) == 16,
              "a cell record is its value word and its format's reference");

}  // namespace gridmint::workbook

// A cell's key holds its row and column in 34 bits, the column in the low 14 (see cell_key
// in sheet.hpp), so a leaf of a block of cells (a dense table) needs no keys.
template <>
struct gridmint::calculation::persistent_store::RadixLeafKey<gridmint::workbook::CellRecord> {
    using type = std::uint64_t;
    static constexpr unsigned lattice_shift = 14;
};
