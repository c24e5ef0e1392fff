/*
 * Keeps a formula as a one-word handle to a counted block that holds a header, optional slots for
 * the saved value and the metadata, and the text. build lays the block out and destroy takes it
 * apart, both guided by the same flags. Setters change a block in place when this formula is its
 * sole holder and the layout stays the same; otherwise they build a new one from text() and
 * fields(), so formulas sharing the old block see no change. The end of the file makes shared
 * number formats and cell records.
 */
#include "workbook/cell.hpp"

#include "workbook/formula_arena.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace gridmint::workbook {

static_assert(sizeof(FormulaCell) == 8, "a formula is one word");
static_assert(sizeof(CellValue) == 8 && sizeof(SharedFormulaMetadata) == 8,
              "a formula's slots are one word each");

FormulaCell::Node* FormulaCell::build(std::optional<std::string_view> text,
                                      const FormulaFields& fields) {
    const SharedFormulaMetadata& metadata = fields.metadata;
    const CellValue& saved = fields.source_value.saved;
    const SourceValueState::Kind kind = fields.source_value.kind;
    // The length is kept in 32 bits.
    if (text && text->size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("formula text too long");
    std::uint8_t flags =
        static_cast<std::uint8_t>(static_cast<unsigned>(kind) << source_kind_shift);
    // An empty text and no text both have size 0; this flag is what tells them apart.
    if (text) flags |= has_text_flag;
    if (metadata) flags |= has_metadata_flag;
    if (fields.always_calculate) flags |= always_calculate_flag;
    if (fields.always_calculate_array) flags |= always_calculate_array_flag;
    if (stores_saved(kind, saved)) flags |= has_saved_flag;
    const std::size_t size = text ? text->size() : 0;
    // The offset depends on which slots exist, so their flags must be settled before this call.
    const std::size_t chars_at = Node::chars_offset(flags);
    // Never less than the header, even where chars_at + size comes to less, so the placement new
    // below stays inside the block.
    const std::size_t bytes = std::max(sizeof(Node), chars_at + size);
    // Records where the memory comes from, so that destroy gives it back to the same allocator.
    if (bytes <= formula_arena::max_block) flags |= in_arena_flag;
    void* memory =
        (flags & in_arena_flag) != 0 ? formula_arena::allocate(bytes) : ::operator new(bytes);
    Node* node = new (memory) Node;
    node->text_size = static_cast<std::uint32_t>(size);
    node->flags = flags;
    if ((flags & has_saved_flag) != 0) new (node->saved_slot()) CellValue(saved);
    if (metadata) new (node->metadata()) SharedFormulaMetadata(metadata);
    if (size != 0) std::memcpy(static_cast<char*>(memory) + chars_at, text->data(), size);
    return node;
}

// Does not look at the reference count, so the caller must hold the last reference. The slots go
// first while the flags can still be read, and the size and origin are copied out before ~Node
// ends the header's life.
void FormulaCell::destroy(Node* node) noexcept {
    if ((node->flags & has_metadata_flag) != 0) node->metadata()->~SharedFormulaMetadata();
    if ((node->flags & has_saved_flag) != 0) node->saved_slot()->~CellValue();
    const std::size_t bytes = node->bytes();
    const bool in_arena = (node->flags & in_arena_flag) != 0;
    node->~Node();
    if (in_arena)
        formula_arena::release(node, bytes);
    else
        ::operator delete(node);
}

FormulaCell FormulaCell::make(std::optional<std::string_view> text, const FormulaFields& fields) {
    return FormulaCell(build(text, fields));
}

// Gives a block that is fit to write to: the present one if its count is 1, else a fresh copy. A
// null word also gets a block, so callers first rule out changes that need none.
FormulaCell::Node& FormulaCell::own_node() {
    Node* n = node();
    if (n != nullptr && n->references.load(std::memory_order_acquire) == 1) return *n;
    // Built before this formula lets go of the fields it copies.
    *this = make(text(), fields());
    return *node();
}

void FormulaCell::set_text(std::optional<std::string_view> text) {
    // The new object is made before the old one (which `text` may point into) goes.
    *this = make(text, fields());
}

// Rebuilds even for a sole holder, since adding or removing the metadata slot moves the text.
void FormulaCell::set_metadata(SharedFormulaMetadata metadata) {
    FormulaFields changed = fields();
    changed.metadata = std::move(metadata);
    *this = make(text(), changed);
}

void FormulaCell::set_metadata(const FormulaMetadata& metadata) {
    if (std::holds_alternative<formula_metadata::Normal>(metadata)) {
        // Normal is stored as no metadata at all, so a formula without any is left alone and no
        // block is built.
        if (shared_metadata()) set_metadata(SharedFormulaMetadata());
        return;
    }
    set_metadata(SharedFormulaMetadata::make(metadata));
}

void FormulaCell::set_source_value(const SourceValueState& source_value) {
    Node* n = node();
    if (n == nullptr && source_value.kind == SourceValueState::Kind::Missing) return;
    const bool stored = stores_saved(source_value.kind, source_value.saved);
    if (n == nullptr || n->references.load(std::memory_order_acquire) != 1 ||
        stored != ((n->flags & has_saved_flag) != 0)) {
        // Another formula shares the object, or the saved value's word comes or goes.
        FormulaFields changed = fields();
        changed.source_value = source_value;
        *this = make(text(), changed);
        return;
    }
    // Clears and refills the two bits of the kind, which must therefore fit in 0 to 3. The saved
    // flag needs no change, as a mismatch took the rebuild above.
    n->flags =
        static_cast<std::uint8_t>((n->flags & ~(3u << source_kind_shift)) |
                                  (static_cast<unsigned>(source_value.kind) << source_kind_shift));
    if (stored) *n->saved_slot() = source_value.saved;
}

void FormulaCell::set_always_calculate(bool always_calculate) {
    if (node() == nullptr && !always_calculate) return;
    Node& n = own_node();
    if (always_calculate)
        n.flags |= always_calculate_flag;
    else
        n.flags &= static_cast<std::uint8_t>(~always_calculate_flag);
}

void FormulaFields::set_metadata(const FormulaMetadata& value) {
    if (std::holds_alternative<formula_metadata::Normal>(value))
        metadata = {};
    else
        metadata = SharedFormulaMetadata::make(value);
}

// Compares contents, not blocks, so two formulas built separately from equal parts are equal.
bool operator==(const FormulaCell& left, const FormulaCell& right) {
    return left.text() == right.text() && left.metadata() == right.metadata() &&
           left.always_calculate() == right.always_calculate() &&
           left.always_calculate_array() == right.always_calculate_array() &&
           left.source_value() == right.source_value();
}

// Answers just for the top-left cell of an array that covers more than one cell. For B2:B4, (2, 2)
// gives the range and (3, 2) gives nothing; a range of B2 alone gives nothing even at (2, 2).
std::optional<CellRange> FormulaCell::anchored_array_range(std::uint32_t row,
                                                           std::uint32_t column) const {
    std::optional<CellRange> range;
    if (const auto* legacy = std::get_if<formula_metadata::LegacyArray>(&metadata()))
        range = legacy->range;
    else if (const auto* dynamic = std::get_if<formula_metadata::DynamicArray>(&metadata()))
        range = dynamic->range;
    if (!range) return std::nullopt;
    const CellAddress start = range->start();
    const CellAddress end = range->end();
    if (start.row() != row || start.column() != column) return std::nullopt;
    if (end.row() == start.row() && end.column() == start.column()) return std::nullopt;
    return range;
}

const SharedNumberFormat& default_number_format() {
    static const SharedNumberFormat shared = SharedNumberFormat::make(NumberFormat{});
    return shared;
}

// Default formats share one handle, made on first use, instead of each cell making its own.
SharedNumberFormat share_number_format(NumberFormat format) {
    if (format.is_default()) return default_number_format();
    return SharedNumberFormat::make(std::move(format));
}

CellRecord CellRecord::make(CellContent content, NumberFormat format) {
    return CellRecord{std::move(content), share_number_format(std::move(format))};
}

}  // namespace gridmint::workbook
