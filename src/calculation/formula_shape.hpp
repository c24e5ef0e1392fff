#pragma once

// Formulas parsed once per shape. The formulas of a filled-down column (or of a shared
// formula of a file) differ only in where their relative references point: =A2*2, =A3*2,
// =A4*2. They share one parse, made at the first cell met (the shape's origin); at any
// other cell the tree's relative rows and columns move by that cell less the origin
// (ReferenceShift), absolute ones stay.
//
// A cell takes a shape only when its text is exactly the shape's text with every A1
// reference written for the moved position (same letters, digits and anchors), so that
// parsing the cell's own text would give the shape's tree moved there: the cell's text is
// never guessed from a key. Cells whose text matches no shape are parsed as before and
// start a shape of their own.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/siphash.hpp"
#include "calculation/function_catalog_services.hpp"
#include "calculation/limits.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation {

// One parse with the cell it was made for: the tree alone (a calculation reads nothing
// else of a formula). Its tree is that cell's tree: read at another cell, references move
// by shift_at(that cell).
class FormulaShape {
public:
    FormulaShape(Expr tree, std::uint32_t origin_row, std::uint32_t origin_column)
        : expr(std::move(tree)), origin_row_(origin_row), origin_column_(origin_column) {}
    FormulaShape(const FormulaShape&) = delete;  // texts matched against it point into the tree
    FormulaShape& operator=(const FormulaShape&) = delete;

    Expr expr;

    std::uint32_t origin_row() const { return origin_row_; }
    std::uint32_t origin_column() const { return origin_column_; }
    ReferenceShift shift_at(std::uint32_t row, std::uint32_t column) const {
        return {static_cast<std::int32_t>(static_cast<std::int64_t>(row) - origin_row_),
                static_cast<std::int32_t>(static_cast<std::int64_t>(column) - origin_column_)};
    }

private:
    std::uint32_t origin_row_;
    std::uint32_t origin_column_;
};

using SharedFormulaShape = std::shared_ptr<const FormulaShape>;

// The text a shape was parsed from, with its A1 references located in it: the pattern
// other formula texts are matched against. It reads the shape's tree, which must outlive it.
class ShapeText {
public:
    // None when the references of the parse cannot be located as written (lower-case
    // letters, leading zeros, spaces inside a range, ...): such a text is never shared.
    // `parsed` is the parse `shape` took its tree from (only its text and positions are read).
    static std::optional<ShapeText> of(const ParsedFormula& parsed, const FormulaShape& shape);

    // Whether `text` is the shape's text written at (row, column): the parse of `text`
    // is then the shape's tree moved by shift_at(row, column). Compared where it stands,
    // so that a text of another shape stops at its first difference.
    bool matches(std::string_view text, std::uint32_t row, std::uint32_t column) const;

    // A relative row number in a text `write` wrote: its digits [start, end) and the row.
    struct RowDigits {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        std::uint32_t row = 0;
    };
    // The shape's text written at (row, column) into `out`, and its relative row numbers
    // into `rows`; false when a reference would leave the grid there.
    bool write(std::uint32_t row, std::uint32_t column, std::string& out,
               std::vector<RowDigits>& rows) const;

private:
    // An A1 reference of the text: its byte range and the area of the tree it stands for.
    struct Hole {
        std::uint32_t start = 0;
        std::uint32_t end = 0;
        const ReferenceArea* area = nullptr;
    };

    ShapeText(std::string text, const FormulaShape& shape)
        : text_(std::move(text)), shape_(&shape) {}

    std::string text_;
    std::vector<Hole> holes_;  // in text order
    const FormulaShape* shape_;
};

// The shapes of one parsing pass: each formula text is matched against the shapes met
// before (the last one of its column, then those whose text reads the same with its rows
// and columns left out) and parsed only when none matches.
class FormulaShapeCache {
public:
    FormulaShapeCache(const CalculationLimits& limits, const FunctionCatalogServices& catalog)
        : limits_(limits), catalog_(catalog) {}

    std::expected<SharedFormulaShape, FormulaSyntaxError> parse(std::string_view text,
                                                                std::uint32_t row,
                                                                std::uint32_t column) {
        if (const SharedFormulaShape* shape = column_shape(text, row, column)) return *shape;
        return parse_unmatched(text, row, column);
    }

    // The first step of parse: the shape of the column's last formula when `text` at (row,
    // column) is its text, held by the cache (a filled-down column's cells take it without
    // a copy of the pointer each). Null otherwise; parse_unmatched then finishes the parse.
    const SharedFormulaShape* column_shape(std::string_view text, std::uint32_t row,
                                           std::uint32_t column) {
        if (!share_ || text.size() > limits_.max_formula_source_bytes) return nullptr;
        if (column >= last_in_column_.size()) last_in_column_.resize(std::size_t{column} + 1);
        ColumnShape& last = last_in_column_[column];
        if (last.known && column_matches(last, text, row, column)) return &last.known->shape;
        return nullptr;
    }
    // parse for a text column_shape found no shape for.
    std::expected<SharedFormulaShape, FormulaSyntaxError> parse_unmatched(std::string_view text,
                                                                          std::uint32_t row,
                                                                          std::uint32_t column);

    // A pass that never shares: every text is parsed for its own cell (the reference the
    // shared path is compared with).
    static FormulaShapeCache per_cell(const CalculationLimits& limits,
                                      const FunctionCatalogServices& catalog) {
        FormulaShapeCache cache(limits, catalog);
        cache.share_ = false;
        return cache;
    }

private:
    struct Known {
        SharedFormulaShape shape;
        ShapeText text;
        std::uint64_t constants = 0;  // lookup_key's hash of the text's numbers
    };
    using KnownShape = std::shared_ptr<const Known>;

    // The shape last met in a column. Met there a second time, its text is written out
    // for the row it was met at: a filled-down column meets it again a row further on,
    // where the text differs only in its relative row numbers, each one more, so the next
    // text is that one with its numbers counted up in place. A shape met once (every
    // one-off formula) writes nothing.
    struct ColumnShape {
        KnownShape known;
        std::uint32_t row = 0;  // where it was met last
        bool written = false;   // `text` holds its text at `row`
        std::string text;
        std::vector<ShapeText::RowDigits> rows;
    };

    // Makes `known`, just met at `row`, the column's last shape.
    static void remember(ColumnShape& last, KnownShape known, std::uint32_t row) {
        last.known = std::move(known);
        last.row = row;
        last.written = false;
    }
    // Whether `text` at (row, column) is the column's last shape's.
    static bool column_matches(ColumnShape& last, std::string_view text, std::uint32_t row,
                               std::uint32_t column);
    const KnownShape* matching(const std::vector<KnownShape>& candidates, std::string_view text,
                               std::uint64_t constants, std::uint32_t row,
                               std::uint32_t column) const;
    // Fills key_ with the text as its shape's texts all write it, and returns a hash of the
    // numbers in it that cannot be row numbers, which its shape's texts all share too.
    std::uint64_t lookup_key(std::string_view text);

    CalculationLimits limits_;
    const FunctionCatalogServices& catalog_;
    bool share_ = true;
    std::vector<ColumnShape> last_in_column_;  // by column
    // By the hash of lookup_key's text; a few shapes per hash, newest last.
    std::unordered_map<std::uint64_t, std::vector<KnownShape>> by_key_;
    std::string key_;
    base::SipHashKey seed_;
    bool seeded_ = false;
};

}  // namespace gridmint::calculation
