#include "calculation/formula_shape.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/hash_seed.hpp"
#include "base/propagate.hpp"
#include "base/siphash.hpp"
#include "calculation/parser.hpp"

namespace gridmint::calculation {

namespace {

// Walks the A1 text of `area` moved by `shift` as the parser reads it back, piece by
// piece: `sink.mark(c)` for a "$" or ":", `sink.column(n)` for column letters and
// `sink.row(n, relative)` for a row number, n being 0 where the moved coordinate leaves
// the grid. Stops at the first piece the sink refuses.
template <class Sink>
bool walk_moved_text(const ReferenceArea& area, ReferenceShift shift, Sink& sink) {
    auto moved = [](std::uint32_t value, bool absolute, std::int32_t by,
                    std::uint32_t limit) -> std::uint32_t {
        const std::int64_t to = absolute ? std::int64_t{value} : std::int64_t{value} + by;
        return to >= 1 && to <= std::int64_t{limit} ? static_cast<std::uint32_t>(to) : 0;
    };
    auto column = [&](std::uint32_t value, bool absolute) {
        return (!absolute || sink.mark('$')) &&
               sink.column(moved(value, absolute, shift.columns, kMaxColumn));
    };
    auto row = [&](std::uint32_t value, bool absolute) {
        return (!absolute || sink.mark('$')) &&
               sink.row(moved(value, absolute, shift.rows, kMaxRow), !absolute);
    };
    auto cell = [&](const CellRef& c) {
        return column(c.column, c.column_absolute) && row(c.row, c.row_absolute);
    };
    if (const auto* single = std::get_if<reference_area::Cell>(&area)) return cell(single->cell);
    if (const auto* block = std::get_if<reference_area::CellBlock>(&area))
        return cell(block->first) && sink.mark(':') && cell(block->last);
    if (const auto* columns = std::get_if<reference_area::Columns>(&area))
        return column(columns->first, columns->first_absolute) && sink.mark(':') &&
               column(columns->last, columns->last_absolute);
    const auto& rows = std::get<reference_area::Rows>(area);
    return row(rows.first, rows.first_absolute) && sink.mark(':') &&
           row(rows.last, rows.last_absolute);
}

std::size_t digit_count(std::uint32_t row) {
    std::size_t count = 1;
    for (; row >= 10; row /= 10) ++count;
    return count;
}

std::size_t letter_count(std::uint32_t column) {
    return column <= 26 ? 1 : column <= 702 ? 2 : 3;
}

// Compares the moved pieces with a text where they stand, from `at` on, without writing
// them anywhere.
struct MatchInPlace {
    std::string_view text;
    std::size_t at = 0;

    bool mark(char c) {
        if (at == text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool row(std::uint32_t value, bool) {
        if (value == 0) return false;
        const std::size_t count = digit_count(value);
        if (text.size() - at < count) return false;
        for (std::size_t i = count; i > 0; value /= 10)
            if (text[at + --i] != static_cast<char>('0' + value % 10)) return false;
        at += count;
        return true;
    }
    bool column(std::uint32_t value) {
        if (value == 0) return false;
        const std::size_t count = letter_count(value);
        if (text.size() - at < count) return false;
        for (std::size_t i = count; i > 0; value = (value - 1) / 26)
            if (text[at + --i] != static_cast<char>('A' + (value - 1) % 26)) return false;
        at += count;
        return true;
    }
    bool literal(std::string_view part) {
        if (text.size() - at < part.size() || text.compare(at, part.size(), part) != 0)
            return false;
        at += part.size();
        return true;
    }
};

// Appends the moved pieces to a text, noting where its relative row numbers stand.
struct WriteOut {
    std::string& out;
    std::vector<ShapeText::RowDigits>& rows;

    bool mark(char c) {
        out += c;
        return true;
    }
    bool row(std::uint32_t value, bool relative) {
        if (value == 0) return false;
        const auto start = static_cast<std::uint32_t>(out.size());
        out.resize(out.size() + digit_count(value));
        if (relative) rows.push_back({start, static_cast<std::uint32_t>(out.size()), value});
        for (std::size_t i = out.size(); i > start; value /= 10)
            out[--i] = static_cast<char>('0' + value % 10);
        return true;
    }
    bool column(std::uint32_t value) {
        if (value == 0) return false;
        const std::size_t start = out.size();
        out.resize(out.size() + letter_count(value));
        for (std::size_t i = out.size(); i > start; value = (value - 1) / 26)
            out[--i] = static_cast<char>('A' + (value - 1) % 26);
        return true;
    }
};

// Counts one up the row number of a text `write` wrote, in place; false when it gains a
// digit or leaves the grid (the digits are then no longer the text's).
bool count_up(std::string& text, ShapeText::RowDigits& digits) {
    if (digits.row >= kMaxRow) return false;
    ++digits.row;
    for (std::uint32_t at = digits.end; at > digits.start;) {
        char& digit = text[--at];
        if (digit != '9') {
            ++digit;
            return true;
        }
        digit = '0';
    }
    return false;
}

// The area of a node whose located text is its A1 reference: a reference, or an external
// reference to cells.
const ReferenceArea* located_area(const Expr& node) {
    if (const auto* reference = node.get_if<expr::Reference>()) return &reference->area;
    if (const auto* external = node.get_if<expr::ExternalReference>())
        if (const auto* target = std::get_if<external_target::Reference>(&*external->target))
            return &target->area;
    return nullptr;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_word(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.';
}

constexpr std::size_t kShapesPerKey = 8;
constexpr std::uint64_t kMix = 0x100000001b3;  // the 64-bit FNV prime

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
                pattern.holes_.push_back({static_cast<std::uint32_t>(piece.start),
                                          static_cast<std::uint32_t>(piece.end), area});
                ++cells;
            }
            if (cells != 1) return std::nullopt;
        }
        if (positions.child_count() != child_count(*node)) return std::nullopt;
        std::size_t index = 0;
        for_each_child(*node, [&](const Expr& child) {
            pending.emplace_back(&child, positions.child(index++));
        });
    }
    auto& holes = pattern.holes_;
    std::sort(holes.begin(), holes.end(),
              [](const Hole& a, const Hole& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < holes.size(); ++i)
        if (holes[i - 1].end > holes[i].start) return std::nullopt;
    // The references must read back as written where the parse was made.
    if (!pattern.matches(pattern.text_, shape.origin_row(), shape.origin_column()))
        return std::nullopt;
    return pattern;
}

bool ShapeText::matches(std::string_view text, std::uint32_t row, std::uint32_t column) const {
    const ReferenceShift shift = shape_->shift_at(row, column);
    const std::string_view written = text_;
    MatchInPlace in_place{text};
    std::size_t from = 0;  // in `written`
    for (const Hole& hole : holes_) {
        if (!in_place.literal(written.substr(from, hole.start - from))) return false;
        if (!walk_moved_text(*hole.area, shift, in_place)) return false;
        from = hole.end;
    }
    return in_place.literal(written.substr(from)) && in_place.at == text.size();
}

bool ShapeText::write(std::uint32_t row, std::uint32_t column, std::string& out,
                      std::vector<RowDigits>& rows) const {
    const ReferenceShift shift = shape_->shift_at(row, column);
    const std::string_view written = text_;
    out.clear();
    rows.clear();
    WriteOut sink{out, rows};
    std::size_t from = 0;  // in `written`
    for (const Hole& hole : holes_) {
        out.append(written.substr(from, hole.start - from));
        if (!walk_moved_text(*hole.area, shift, sink)) return false;
        from = hole.end;
    }
    out.append(written.substr(from));
    return out.size() <= UINT32_MAX;
}

bool FormulaShapeCache::column_matches(ColumnShape& last, std::string_view text, std::uint32_t row,
                                       std::uint32_t column) {
    if (!last.written) {
        if (!last.known->text.matches(text, row, column)) return false;
        // Met a second time: from here on the column's text is counted up row by row.
        last.written = last.known->text.write(row, column, last.text, last.rows);
        last.row = row;
        return true;
    }
    bool counted = row == last.row + 1;
    for (std::size_t i = 0; counted && i < last.rows.size(); ++i)
        counted = count_up(last.text, last.rows[i]);
    if (!counted) last.written = last.known->text.write(row, column, last.text, last.rows);
    last.row = row;
    return last.written && last.text == text;
}

std::expected<SharedFormulaShape, FormulaSyntaxError> FormulaShapeCache::parse_unmatched(
    std::string_view text, std::uint32_t row, std::uint32_t column) {
    // Every limit but the text's length is the same for a text that matches a shape.
    const bool may_share = share_ && text.size() <= limits_.max_formula_source_bytes;
    std::uint64_t key = 0;
    std::uint64_t constants = 0;
    ColumnShape* last = nullptr;
    if (may_share) {
        // Called after column_shape found the column's last shape not matching.
        if (column >= last_in_column_.size()) last_in_column_.resize(std::size_t{column} + 1);
        last = &last_in_column_[column];
        constants = lookup_key(text);
        if (!seeded_) {
            seed_ = base::draw_hash_seed();
            seeded_ = true;
        }
        key = base::siphash13(
            seed_, std::span(reinterpret_cast<const std::uint8_t*>(key_.data()), key_.size()));
        if (auto found = by_key_.find(key); found != by_key_.end()) {
            if (const KnownShape* known = matching(found->second, text, constants, row, column)) {
                remember(*last, *known, row);
                return (*known)->shape;
            }
        }
    }
    GRIDMINT_TRY_BIND(parsed, parse_formula(text, limits_, catalog_));
    Expr tree = std::move(parsed->expr);
    auto shape = std::make_shared<const FormulaShape>(std::move(tree), row, column);
    if (may_share) {
        // The parse's positions still describe the tree, which was moved out of it whole.
        if (auto pattern = ShapeText::of(*parsed, *shape)) {
            auto known =
                std::make_shared<const Known>(Known{shape, std::move(*pattern), constants});
            auto& shapes = by_key_[key];
            if (shapes.size() == kShapesPerKey) shapes.erase(shapes.begin());
            shapes.push_back(known);
            remember(*last, std::move(known), row);
        }
    }
    return shape;
}

std::uint64_t FormulaShapeCache::lookup_key(std::string_view text) {
    // Texts of one shape differ in their rows and columns only: each run of digits becomes
    // one mark, and so do up to three letters that start a word and run into a digit.
    // A row number follows its column letters or a "$", or stands by the ":" of a range of
    // rows; other runs of digits (the constants of a column of one-off formulas) are the
    // same in every text of a shape, so they go into a hash that tells such texts apart
    // before they are compared.
    key_.clear();
    std::uint64_t constants = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_digit(text[i])) {
            key_ += '0';
            const std::size_t start = i;
            while (i < text.size() && is_digit(text[i])) ++i;
            const bool row_like =
                (start > 0 && (is_letter(text[start - 1]) || text[start - 1] == '$' ||
                               text[start - 1] == ':')) ||
                (i < text.size() && text[i] == ':');
            if (!row_like) {
                for (std::size_t d = start; d < i; ++d)
                    constants = (constants ^ static_cast<std::uint8_t>(text[d])) * kMix;
                constants = (constants ^ 0xff) * kMix;  // where the run ends
            }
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
    return constants;
}

const FormulaShapeCache::KnownShape* FormulaShapeCache::matching(
    const std::vector<KnownShape>& candidates, std::string_view text, std::uint64_t constants,
    std::uint32_t row, std::uint32_t column) const {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if ((*it)->constants == constants && (*it)->text.matches(text, row, column)) return &*it;
    return nullptr;
}

}  // namespace gridmint::calculation
