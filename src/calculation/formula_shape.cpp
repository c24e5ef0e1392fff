#include "calculation/formula_shape.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/hash_seed.hpp"
#include "base/siphash.hpp"
#include "calculation/parser.hpp"

namespace gridmint::calculation {

namespace {

// The A1 text of an area as the parser reads it back: "$" anchors, column letters, rows;
// none when a corner lies outside the grid.
class AreaText {
public:
    bool write(const ReferenceArea& area) {
        return std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<T, reference_area::Cell>) {
                    return cell(a.cell);
                } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                    return cell(a.first) && colon() && cell(a.last);
                } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                    return anchor(a.first_absolute) && letters(a.first) && colon() && anchor(a.last_absolute) &&
                           letters(a.last);
                } else {
                    return anchor(a.first_absolute) && digits(a.first) && colon() && anchor(a.last_absolute) &&
                           digits(a.last);
                }
            },
            area);
    }
    std::string_view view() const { return {chars_.data(), size_}; }

private:
    bool cell(const CellRef& c) {
        return anchor(c.column_absolute) && letters(c.column) && anchor(c.row_absolute) && digits(c.row);
    }
    bool anchor(bool absolute) {
        if (absolute) chars_[size_++] = '$';
        return true;
    }
    bool colon() {
        chars_[size_++] = ':';
        return true;
    }
    bool letters(std::uint32_t column) {
        if (column < 1 || column > kMaxColumn) return false;
        std::array<char, 3> reversed{};
        std::size_t count = 0;
        for (; column > 0; column = (column - 1) / 26) reversed[count++] = static_cast<char>('A' + (column - 1) % 26);
        while (count > 0) chars_[size_++] = reversed[--count];
        return true;
    }
    bool digits(std::uint32_t row) {
        if (row < 1 || row > kMaxRow) return false;
        std::array<char, 7> reversed{};
        std::size_t count = 0;
        for (; row > 0; row /= 10) reversed[count++] = static_cast<char>('0' + row % 10);
        while (count > 0) chars_[size_++] = reversed[--count];
        return true;
    }

    // "$XFD$1048576:$XFD$1048576" is the longest text.
    std::array<char, 32> chars_{};
    std::size_t size_ = 0;
};

// Every coordinate of the area moved by `shift` still lies in the grid.
bool lands_in_grid(const ReferenceArea& area, ReferenceShift shift) {
    auto fits = [](std::uint32_t value, bool absolute, std::int32_t by, std::uint32_t limit) {
        const std::int64_t moved = absolute ? std::int64_t{value} : std::int64_t{value} + by;
        return moved >= 1 && moved <= std::int64_t{limit};
    };
    auto cell_fits = [&](const CellRef& c) {
        return fits(c.column, c.column_absolute, shift.columns, kMaxColumn) &&
               fits(c.row, c.row_absolute, shift.rows, kMaxRow);
    };
    return std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, reference_area::Cell>) {
                return cell_fits(a.cell);
            } else if constexpr (std::is_same_v<T, reference_area::CellBlock>) {
                return cell_fits(a.first) && cell_fits(a.last);
            } else if constexpr (std::is_same_v<T, reference_area::Columns>) {
                return fits(a.first, a.first_absolute, shift.columns, kMaxColumn) &&
                       fits(a.last, a.last_absolute, shift.columns, kMaxColumn);
            } else {
                return fits(a.first, a.first_absolute, shift.rows, kMaxRow) &&
                       fits(a.last, a.last_absolute, shift.rows, kMaxRow);
            }
        },
        area);
}

// The area of a node whose located text is its A1 reference: a reference, or an external
// reference to cells.
const ReferenceArea* located_area(const Expr& node) {
    if (const auto* reference = node.get_if<expr::Reference>()) return &reference->area;
    if (const auto* external = node.get_if<expr::ExternalReference>())
        if (const auto* target = std::get_if<external_target::Reference>(&*external->target)) return &target->area;
    return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }

constexpr std::size_t kShapesPerKey = 8;

}  // namespace

std::optional<ShapeText> ShapeText::of(const ParsedFormula& parsed, const FormulaShape& shape) {
    if (parsed.source().size() > UINT32_MAX) return std::nullopt;
    ShapeText pattern(std::string(parsed.source()), shape);
    // The shape's tree (taken from the parse) and the parse's positions have the same
    // shape: walked side by side, each reference finds its text.
    std::vector<std::pair<const Expr*, SyntaxNode>> pending{{&shape.expr, parsed.syntax}};
    while (!pending.empty()) {
        auto [node, positions] = std::move(pending.back());
        pending.pop_back();
        if (const ReferenceArea* area = located_area(*node)) {
            std::size_t cells = 0;
            for (const ReferencePiece& piece : positions.pieces()) {
                if (piece.role != ReferencePieceRole::CellText) continue;
                pattern.holes_.push_back(
                    {static_cast<std::uint32_t>(piece.start), static_cast<std::uint32_t>(piece.end), area});
                ++cells;
            }
            if (cells != 1) return std::nullopt;
        }
        if (positions.child_count() != child_count(*node)) return std::nullopt;
        std::size_t index = 0;
        for_each_child(*node, [&](const Expr& child) { pending.emplace_back(&child, positions.child(index++)); });
    }
    auto& holes = pattern.holes_;
    std::sort(holes.begin(), holes.end(), [](const Hole& a, const Hole& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < holes.size(); ++i)
        if (holes[i - 1].end > holes[i].start) return std::nullopt;
    // The references must read back as written where the parse was made.
    if (!pattern.matches(pattern.text_, shape.origin_row(), shape.origin_column())) return std::nullopt;
    return pattern;
}

bool ShapeText::matches(std::string_view text, std::uint32_t row, std::uint32_t column) const {
    const ReferenceShift shift = shape_->shift_at(row, column);
    const std::string_view written = text_;
    std::size_t at = 0;    // in `text`
    std::size_t from = 0;  // in `written`
    auto literal = [&](std::size_t end) {
        const std::string_view part = written.substr(from, end - from);
        if (text.size() - at < part.size() || text.compare(at, part.size(), part) != 0) return false;
        at += part.size();
        return true;
    };
    for (const Hole& hole : holes_) {
        if (!literal(hole.start)) return false;
        if (!lands_in_grid(*hole.area, shift)) return false;
        AreaText moved;
        if (!moved.write(shifted_area(*hole.area, shift))) return false;
        const std::string_view reference = moved.view();
        if (text.size() - at < reference.size() || text.compare(at, reference.size(), reference) != 0) return false;
        at += reference.size();
        from = hole.end;
    }
    return literal(written.size()) && at == text.size();
}

std::expected<SharedFormulaShape, FormulaSyntaxError> FormulaShapeCache::parse(std::string_view text,
                                                                               std::uint32_t row,
                                                                               std::uint32_t column) {
    // Every limit but the text's length is the same for a text that matches a shape.
    const bool may_share = share_ && text.size() <= limits_.max_formula_source_bytes;
    std::uint64_t key = 0;
    if (may_share) {
        if (auto last = last_in_column_.find(column);
            last != last_in_column_.end() && last->second->text.matches(text, row, column))
            return last->second->shape;
        lookup_key(text);
        if (!seeded_) {
            seed_ = base::draw_hash_seed();
            seeded_ = true;
        }
        key = base::siphash13(seed_, std::span(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()));
        if (auto found = by_key_.find(key); found != by_key_.end()) {
            if (const KnownShape* known = matching(found->second, text, row, column)) {
                last_in_column_.insert_or_assign(column, *known);
                return (*known)->shape;
            }
        }
    }
    auto parsed = parse_formula(text, limits_, catalog_);
    if (!parsed) return std::unexpected(parsed.error());
    Expr tree = std::move(parsed->expr);
    auto shape = std::make_shared<const FormulaShape>(std::move(tree), row, column);
    if (may_share) {
        // The parse's positions still describe the tree, which was moved out of it whole.
        if (auto pattern = ShapeText::of(*parsed, *shape)) {
            auto known = std::make_shared<const Known>(Known{shape, std::move(*pattern)});
            auto& shapes = by_key_[key];
            if (shapes.size() == kShapesPerKey) shapes.erase(shapes.begin());
            shapes.push_back(known);
            last_in_column_.insert_or_assign(column, std::move(known));
        }
    }
    return shape;
}

void FormulaShapeCache::lookup_key(std::string_view text) {
    // Texts of one shape differ in their rows and columns only: each run of digits becomes
    // one mark, and so do up to three letters that start a word and run into a digit.
    key_.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (is_digit(text[i])) {
            key_ += '0';
            while (i < text.size() && is_digit(text[i])) ++i;
            continue;
        }
        if (is_letter(text[i]) && (i == 0 || !is_word(text[i - 1]))) {
            std::size_t end = i;
            while (end < text.size() && is_letter(text[end])) ++end;
            if (end - i <= 3 && end < text.size() && is_digit(text[end])) {
                key_ += 'A';
                i = end;
                continue;
            }
        }
        key_ += text[i++];
    }
}

const FormulaShapeCache::KnownShape* FormulaShapeCache::matching(const std::vector<KnownShape>& candidates,
                                                                  std::string_view text, std::uint32_t row,
                                                                  std::uint32_t column) const {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if ((*it)->text.matches(text, row, column)) return &*it;
    return nullptr;
}

}  // namespace gridmint::calculation
