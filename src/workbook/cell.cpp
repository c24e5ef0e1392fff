#include "workbook/cell.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <stdexcept>

namespace gridmint::workbook {

// A formula shared as cell content: its reference count, then these 32 bytes.
static_assert(sizeof(FormulaCell) == 32);

SharedChars SharedChars::make(std::string_view chars) {
    void* no_room = nullptr;
    return make_with_room(chars, 0, 1, no_room);
}

SharedChars SharedChars::make_with_room(std::string_view chars, std::size_t room, std::size_t alignment,
                                       void*& room_at) {
    if (chars.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("formula text too long");
    const std::size_t room_offset = (sizeof(Node) + chars.size() + alignment - 1) / alignment * alignment;
    void* memory = ::operator new(room_offset + room);
    Node* node = new (memory) Node;
    node->size = static_cast<std::uint32_t>(chars.size());
    if (!chars.empty()) std::memcpy(const_cast<char*>(node->chars()), chars.data(), chars.size());
    room_at = static_cast<char*>(memory) + room_offset;
    return SharedChars(calculation::persistent_store::IntrusiveRef<const Node>::adopt(node));
}

void SharedChars::Node::release() const noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Node* node = const_cast<Node*>(this);
    node->~Node();
    ::operator delete(node);
}

FormulaCell::FormulaCell(FormulaCell&& other) noexcept
    : text_(std::move(other.text_)),
      metadata_(std::move(other.metadata_)),
      saved_(std::move(other.saved_)),
      source_kind_(std::exchange(other.source_kind_, SourceValueState::Kind::Missing)),
      always_calculate_(other.always_calculate_) {}

FormulaCell& FormulaCell::operator=(FormulaCell&& other) noexcept {
    if (this == &other) return *this;
    text_ = std::move(other.text_);
    metadata_ = std::move(other.metadata_);
    saved_ = std::move(other.saved_);
    source_kind_ = std::exchange(other.source_kind_, SourceValueState::Kind::Missing);
    always_calculate_ = other.always_calculate_;
    return *this;
}

void FormulaCell::set_source_value(const SourceValueState& source_value) {
    source_kind_ = source_value.kind;
    saved_ = source_value.kind == SourceValueState::Kind::Saved ? source_value.saved : CellValue::blank();
}

void FormulaCell::set_metadata(const FormulaMetadata& metadata) {
    if (std::holds_alternative<formula_metadata::Normal>(metadata))
        metadata_ = {};
    else
        metadata_ = SharedFormulaMetadata::make(metadata);
}

bool operator==(const FormulaCell& left, const FormulaCell& right) {
    return left.text() == right.text() && left.metadata() == right.metadata() &&
           left.always_calculate_ == right.always_calculate_ && left.source_value() == right.source_value();
}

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

CellContent CellContent::formula(FormulaCell formula, std::string_view text) {
    using SharedFormula = CellValue::SharedFormula;
    static_assert(SharedFormula::node_alignment() <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* room = nullptr;
    formula.text_ = SharedChars::make_with_room(text, SharedFormula::node_bytes(), SharedFormula::node_alignment(), room);
    return CellContent(CellValue::formula(SharedFormula::make_in(room, std::move(formula))));
}

const SharedNumberFormat& default_number_format() {
    static const SharedNumberFormat shared = SharedNumberFormat::make(NumberFormat{});
    return shared;
}

SharedNumberFormat share_number_format(NumberFormat format) {
    if (format.is_default()) return default_number_format();
    return SharedNumberFormat::make(std::move(format));
}

CellRecord CellRecord::make(CellContent content, NumberFormat format) {
    return CellRecord{std::move(content), share_number_format(std::move(format))};
}

}  // namespace gridmint::workbook
