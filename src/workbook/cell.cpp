#include "workbook/cell.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

namespace gridmint::workbook {

// A formula shared as cell content: its reference count, then these 32 bytes.
static_assert(sizeof(FormulaCell) == 32);

SharedChars SharedChars::make(std::string_view chars) {
    if (chars.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("formula text too long");
    void* memory = ::operator new(sizeof(Node) + chars.size());
    Node* node = new (memory) Node;
    node->size = static_cast<std::uint32_t>(chars.size());
    if (!chars.empty()) std::memcpy(const_cast<char*>(node->chars()), chars.data(), chars.size());
    return SharedChars(calculation::persistent_store::IntrusiveRef<const Node>::adopt(node));
}

void SharedChars::Node::release() const noexcept {
    if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Node* node = const_cast<Node*>(this);
    node->~Node();
    ::operator delete(node);
}

FormulaCell::FormulaCell(const FormulaCell& other)
    : text_(other.text_), metadata_(other.metadata_), always_calculate_(other.always_calculate_) {
    copy_saved(other);
}

FormulaCell::FormulaCell(FormulaCell&& other) noexcept
    : text_(std::move(other.text_)), metadata_(std::move(other.metadata_)), always_calculate_(other.always_calculate_) {
    move_saved(other);
}

FormulaCell& FormulaCell::operator=(const FormulaCell& other) {
    if (this == &other) return *this;
    text_ = other.text_;
    metadata_ = other.metadata_;
    always_calculate_ = other.always_calculate_;
    clear_saved();
    copy_saved(other);
    return *this;
}

FormulaCell& FormulaCell::operator=(FormulaCell&& other) noexcept {
    if (this == &other) return *this;
    text_ = std::move(other.text_);
    metadata_ = std::move(other.metadata_);
    always_calculate_ = other.always_calculate_;
    clear_saved();
    move_saved(other);
    return *this;
}

void FormulaCell::clear_saved() noexcept {
    if (source_tag_ >= SourceTag::Saved && saved_kind() == CellValue::Kind::Text) std::destroy_at(&saved_text_);
    source_tag_ = SourceTag::Missing;
}

// Both copy into a cleared source value.
void FormulaCell::copy_saved(const FormulaCell& other) {
    if (other.source_tag_ >= SourceTag::Saved) {
        switch (other.saved_kind()) {
            case CellValue::Kind::Blank: break;
            case CellValue::Kind::Number: number_ = other.number_; break;
            case CellValue::Kind::Text: new (&saved_text_) CellValue::SharedText(other.saved_text_); break;
            case CellValue::Kind::Logical: logical_ = other.logical_; break;
            case CellValue::Kind::Error: error_ = other.error_; break;
        }
    }
    source_tag_ = other.source_tag_;
}

void FormulaCell::move_saved(FormulaCell& other) noexcept {
    if (other.source_tag_ >= SourceTag::Saved && other.saved_kind() == CellValue::Kind::Text) {
        new (&saved_text_) CellValue::SharedText(std::move(other.saved_text_));
        source_tag_ = other.source_tag_;
        other.clear_saved();
        return;
    }
    copy_saved(other);
    other.source_tag_ = SourceTag::Missing;
}

SourceValueState::Kind FormulaCell::source_kind() const {
    switch (source_tag_) {
        case SourceTag::Missing: return SourceValueState::Kind::Missing;
        case SourceTag::Invalid: return SourceValueState::Kind::Invalid;
        default: return SourceValueState::Kind::Saved;
    }
}

SourceValueState FormulaCell::source_value() const {
    if (source_tag_ == SourceTag::Missing) return SourceValueState::missing();
    if (source_tag_ == SourceTag::Invalid) return SourceValueState::invalid();
    switch (saved_kind()) {
        case CellValue::Kind::Blank: return SourceValueState::saved_value(CellValue::blank());
        case CellValue::Kind::Number: return SourceValueState::saved_value(CellValue::number(number_));
        case CellValue::Kind::Text: return SourceValueState::saved_value(CellValue::shared_text(saved_text_));
        case CellValue::Kind::Logical: return SourceValueState::saved_value(CellValue::logical(logical_));
        case CellValue::Kind::Error: return SourceValueState::saved_value(CellValue::error(error_));
    }
    return SourceValueState::missing();
}

void FormulaCell::set_source_value(const SourceValueState& source_value) {
    clear_saved();
    if (source_value.kind == SourceValueState::Kind::Missing) return;
    if (source_value.kind == SourceValueState::Kind::Invalid) {
        source_tag_ = SourceTag::Invalid;
        return;
    }
    const CellValue& saved = source_value.saved;
    switch (saved.kind()) {
        case CellValue::Kind::Blank: break;
        case CellValue::Kind::Number: number_ = saved.as_number(); break;
        case CellValue::Kind::Text: new (&saved_text_) CellValue::SharedText(saved.as_shared_text()); break;
        case CellValue::Kind::Logical: logical_ = saved.as_logical(); break;
        case CellValue::Kind::Error: error_ = saved.as_error(); break;
    }
    source_tag_ = static_cast<SourceTag>(static_cast<std::uint8_t>(SourceTag::Saved) + static_cast<std::uint8_t>(saved.kind()));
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
