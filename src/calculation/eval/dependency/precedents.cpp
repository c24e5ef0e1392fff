#include "calculation/eval/dependency/precedents.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "calculation/eval/dependency/formula_dependencies.hpp"
#include "calculation/reference_resolution.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval::dependency {

namespace {

// Sorts a list in place: by insertion (stable, without the buffer a stable sort
// allocates) when it is short, as most formulas' lists are, else by `sort_long`.
template <class T, class SortLong>
void sort_list(std::vector<T>& items, SortLong sort_long) {
    if (items.size() > 16) return sort_long(items.begin(), items.end());
    for (std::size_t i = 1; i < items.size(); ++i)
        for (std::size_t j = i; j > 0 && items[j] < items[j - 1]; --j)
            std::swap(items[j], items[j - 1]);
}

// Sorts a list and drops its repeats.
template <class T>
void sort_unique(std::vector<T>& items) {
    sort_list(items, [](auto first, auto last) { std::sort(first, last); });
    items.erase(std::unique(items.begin(), items.end()), items.end());
}

bool valid_cell(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

// A resolved rectangle of more than one cell lies within the grid's rows.
void check_rectangle_rows(const runtime::CellRange& r) {
    if (r.start_row < 1 || r.start_row > kMaxRow)
        throw std::logic_error("resolved rectangle start");
    if (r.end_row < 1 || r.end_row > kMaxRow) throw std::logic_error("resolved rectangle end");
}

void resolve_cell(const EvaluationContext& context, const FormulaPositions& positions,
                  const CellKey& reader, std::uint64_t index, std::uint32_t row,
                  std::uint32_t column, std::vector<CellKey>& keys) {
    if (positions.contains(index, row, column)) keys.push_back({index, row, column});
    positions.append_legacy_array_anchor(index, row, column, reader, keys);
    if (context.spill_ranges.empty()) return;
    if (auto spill = context.spill_index.first_containing(context.spill_ranges, index, row, column))
        keys.push_back(context.spill_ranges[*spill].anchor);
}

// The references of a traced walk made ready to be resolved at any cell of its column
// without the syntax tree: each keeps its record at the cell the shape was parsed for, its
// corners as written and which of their rows and columns move with the cell. Moving them
// is the arithmetic of shifted_area (relative rows and columns wrap as 32-bit numbers, as
// there) and the rectangle resolve_sheet_reference makes of them, so a replayed record is
// the one the walk would append at that cell, wherever it lands. The sheets a reference
// names do not move, nor do the references of a definition (the trace is replayable only
// so).
class ReadPlan {
public:
    // Plans the steps of `trace`, walked on `sheet`.
    ReadPlan(const EvaluationContext& context, std::uint64_t sheet, const ReferenceTrace& trace) {
        reads_.reserve(trace.steps.size());
        for (const ReferenceTrace::Step& step : trace.steps) {
            auto span = reference_resolution::resolve_sheet_reference(*context.workbook, sheet,
                                                                      *step.node, {});
            if (!span) continue;  // a sheet the workbook lacks, wherever the cell
            Read read;
            read.sheets = span->sheets;
            read.record = record_of(*span);
            if (!step.in_definition) plan_area(step.node->area, read);
            reads_.push_back(read);
        }
        order_reads();
    }

    // Whether the records of an ordered plan are only cells and rectangles of more than
    // one cell, each on one sheet, and no rectangle read as two records: resolved where no
    // spill range or legacy array lies, they give precedents in order, each once where
    // repeats are passed over.
    bool plain() const { return plain_; }

    // Whether the records `append` gives at a cell whose tree moves by `shift` come sorted,
    // each repeat beside the record it repeats. The reads were put in the order of their records at
    // the traced cell; moving every reference that moves by one shift keeps that order wherever the
    // moved corners stay on the grid (no row or column wraps).
    bool ordered(ReferenceShift shift) const {
        if (!ordered_) return false;
        auto stays = [](const Span& span, std::int32_t by, std::uint32_t last) {
            return span.first > span.last ||
                   (std::int64_t{span.first} + by >= 1 && std::int64_t{span.last} + by <= last);
        };
        return stays(moving_rows_, shift.rows, kMaxRow) &&
               stays(moving_columns_, shift.columns, kMaxColumn);
    }

    // Appends the records of the planned walk at a cell whose tree moves by `shift`.
    void append(ReferenceShift shift, DependencyReferences& out) const {
        for (const Read& read : reads_) {
            if (read.form == Form::Fixed) {
                out.push_back(read.record);
                continue;
            }
            const runtime::CellRange range = moved(read, shift);
            if (read.form == Form::TurningBlock) {
                // An absolute corner and a relative one: whether they meet depends on the cell.
                out.push_back(record_of({read.sheets, range, false}));
                continue;
            }
            out.push_back(read.record);
            out.back().range = range;
        }
    }

    // Calls `visit` with each record `append` would give at `shift` where the plan is
    // plain() and ordered(shift), as the record traced, its rectangle at `shift` and
    // whether it repeats the one before, without the list, until it returns false; false
    // then.
    template <class Visit>
    bool each_moved(ReferenceShift shift, Visit&& visit) const {
        for (const Read& read : reads_)
            if (!visit(read.record,
                       read.form == Form::Fixed ? read.record.range : moved(read, shift),
                       read.repeat))
                return false;
        return true;
    }

private:
    // Fixed: the record as it is. Block, Columns, Rows: the record with its rectangle
    // moved, one cell wherever it was one. TurningBlock: a block that may become one cell
    // or stop being one.
    enum class Form : std::uint8_t { Fixed, Block, TurningBlock, Columns, Rows };
    struct Read {
        Form form = Form::Fixed;
        runtime::SheetSpan sheets;  // as resolved (a Cell record keeps no sheet range)
        DependencyReference record;
        // The corners as written (a single cell is a block of one); a move mask is all
        // ones where that row or column is relative, zero where it is absolute.
        std::uint32_t rows[2] = {1, 1};
        std::uint32_t columns[2] = {1, 1};
        std::uint32_t row_moves[2] = {0, 0};
        std::uint32_t column_moves[2] = {0, 0};
        // In an ordered plan: the record is the one before it again, at every cell.
        bool repeat = false;
    };

    static std::uint32_t moves(bool absolute) { return absolute ? 0 : ~std::uint32_t{0}; }

    // The rectangle of a read that moves, at a cell whose tree moves by `shift`.
    static runtime::CellRange moved(const Read& read, ReferenceShift shift) {
        const auto rows = static_cast<std::uint32_t>(shift.rows);
        const auto columns = static_cast<std::uint32_t>(shift.columns);
        const std::uint32_t r0 = read.rows[0] + (rows & read.row_moves[0]);
        const std::uint32_t r1 = read.rows[1] + (rows & read.row_moves[1]);
        const std::uint32_t c0 = read.columns[0] + (columns & read.column_moves[0]);
        const std::uint32_t c1 = read.columns[1] + (columns & read.column_moves[1]);
        switch (read.form) {
            case Form::Columns:
                return {1, std::min(c0, c1), kMaxRow, std::max(c0, c1)};
            case Form::Rows:
                return {std::min(r0, r1), 1, std::max(r0, r1), kMaxColumn};
            default:
                return {std::min(r0, r1), std::min(c0, c1), std::max(r0, r1), std::max(c0, c1)};
        }
    }

    // The rows or the columns that moving corners stand on as written; none when first > last.
    struct Span {
        std::uint32_t first = UINT32_MAX;
        std::uint32_t last = 0;
        void add(std::uint32_t at) {
            first = std::min(first, at);
            last = std::max(last, at);
        }
    };

    // Records compare first by kind and sheets, which no move changes; within one such
    // group, two reads whose rows and columns move alike keep their order and their
    // (in)equality under any move that keeps them on the grid. A group mixing reads that
    // move differently (A1 beside $A$5), or a rectangle that may turn into a cell, can
    // reorder from cell to cell: its records are sorted cell by cell.
    void order_reads() {
        if (std::ranges::any_of(reads_,
                                [](const Read& read) { return read.form == Form::TurningBlock; }))
            return;
        std::ranges::stable_sort(reads_, {}, &Read::record);
        auto group = [](const DependencyReference& r) {
            return std::tuple(r.kind, r.sheets.first, r.sheets.last, r.sheets.is_range);
        };
        auto moves_alike = [](const Read& a, const Read& b) {
            return a.form == b.form && std::ranges::equal(a.row_moves, b.row_moves) &&
                   std::ranges::equal(a.column_moves, b.column_moves);
        };
        for (std::size_t i = 1; i < reads_.size(); ++i)
            if (group(reads_[i - 1].record) == group(reads_[i].record) &&
                !moves_alike(reads_[i - 1], reads_[i]))
                return;
        // A walk that reads a reference twice gives its record twice, and its resolution
        // polls for each: repeats stay, marked.
        for (std::size_t i = 1; i < reads_.size(); ++i)
            reads_[i].repeat = reads_[i].record == reads_[i - 1].record;
        for (const Read& read : reads_) {
            if (read.form == Form::Fixed) continue;
            for (int at = 0; at < 2; ++at) {
                if (read.row_moves[at] != 0) moving_rows_.add(read.rows[at]);
                if (read.column_moves[at] != 0) moving_columns_.add(read.columns[at]);
            }
        }
        ordered_ = true;
        plain_ = std::ranges::all_of(reads_, [](const Read& read) {
            const DependencyReference& r = read.record;
            if (r.kind == ReferenceKind::Cell) return true;
            const bool one_cell =
                r.range.start_row == r.range.end_row && r.range.start_column == r.range.end_column;
            return r.kind == ReferenceKind::Area && r.sheets.first == r.sheets.last &&
                   !r.sheets.is_range && !one_cell;
        });
        // The same rectangle read with and without the whole-column mark is one precedent.
        for (std::size_t i = 1; plain_ && i < reads_.size(); ++i)
            if (!reads_[i].repeat && reads_[i - 1].record.kind == ReferenceKind::Area &&
                reads_[i - 1].record.sheets == reads_[i].record.sheets &&
                reads_[i - 1].record.range == reads_[i].record.range)
                plain_ = false;
    }

    static void plan_area(const ReferenceArea& area, Read& read) {
        auto corner = [&](int at, const CellRef& cell) {
            read.rows[at] = cell.row;
            read.columns[at] = cell.column;
            read.row_moves[at] = moves(cell.row_absolute);
            read.column_moves[at] = moves(cell.column_absolute);
        };
        if (const auto* cell = std::get_if<reference_area::Cell>(&area)) {
            read.form = Form::Block;
            corner(0, cell->cell);
            corner(1, cell->cell);
        } else if (const auto* block = std::get_if<reference_area::CellBlock>(&area)) {
            corner(0, block->first);
            corner(1, block->last);
            const bool steady = read.row_moves[0] == read.row_moves[1] &&
                                read.column_moves[0] == read.column_moves[1];
            read.form = steady ? Form::Block : Form::TurningBlock;
        } else if (const auto* columns = std::get_if<reference_area::Columns>(&area)) {
            read.form = Form::Columns;
            read.columns[0] = columns->first;
            read.columns[1] = columns->last;
            read.column_moves[0] = moves(columns->first_absolute);
            read.column_moves[1] = moves(columns->last_absolute);
        } else {
            const auto& rows = std::get<reference_area::Rows>(area);
            read.form = Form::Rows;
            read.rows[0] = rows.first;
            read.rows[1] = rows.last;
            read.row_moves[0] = moves(rows.first_absolute);
            read.row_moves[1] = moves(rows.last_absolute);
        }
    }

    // The record a walk appends for a resolved span: one cell on one sheet is a Cell.
    static DependencyReference record_of(const runtime::SpanArea& span) {
        const auto& r = span.range;
        if (span.sheets.first == span.sheets.last && r.start_row == r.end_row &&
            r.start_column == r.end_column)
            return DependencyReference::cell(ReferenceKind::Cell, span.sheets.first, r.start_row,
                                             r.start_column);
        return DependencyReference::area(span.sheets, span.range, span.whole_column);
    }

    std::vector<Read> reads_;
    bool ordered_ = false;
    bool plain_ = false;
    Span moving_rows_;
    Span moving_columns_;
};

// The walks of the shapes formula cells share down a column of a sheet. The first cell of
// a shape in its column walks the tree plainly and the next one walks it with a trace;
// when that walk evaluated nothing, every later cell of the shape there takes the same
// steps, so it replays the trace (its references moved by its own shift) instead of
// walking the tree again. A cell of another shape starts its column over, so a workbook of
// one-off formulas costs nothing beyond the plain walk.
class ShapeWalks {
public:
    // With `direct` (no spill range or legacy array lies in the workbook), a replay of a
    // plain plan that stays ordered is left to the caller (Replay::plan) instead of
    // appending its records.
    explicit ShapeWalks(bool direct) : direct_(direct) {}

    // How the records of a walk came: sorted, repeats side by side (a replay where
    // ReadPlan::ordered), or not given but left to `plan`, to be resolved at the cell.
    struct Replay {
        bool sorted = false;
        const ReadPlan* plan = nullptr;
    };

    // Appends the records of the formula at `frame` as collect_references does.
    void collect(const EvaluationContext& context, const EvaluationFrame& frame,
                 const FormulaShape& formula, DependencyReferences& records, bool& read_values,
                 Replay& replay) {
        replay = {};
        const ShapeSheet key{&formula, frame.sheet};
        if (frame.column >= columns_.size()) columns_.resize(std::size_t{frame.column} + 1);
        Column& column = columns_[frame.column];
        Walked& walked = column.walked;
        if (column.key != key) {
            column.key = key;
            walked.traced = false;
            walked.replayable = false;
            walked.trace.steps.clear();
            walked.trace.polls = 0;
            walked.plan.reset();
            return walk(context, frame, formula, records, read_values);
        }
        if (!walked.traced) {
            walked.traced = true;
            walk_first(context, frame, formula, records, read_values, walked);
            return;
        }
        if (walked.replayable) {
            // The walk polled this often; a replay asks the check as many times.
            for (std::uint64_t i = 0; i < walked.trace.polls; ++i)
                if (frame.cancellation()) return;
            const bool sorted = walked.plan->ordered(frame.shift);
            if (direct_ && sorted && walked.plan->plain()) {
                replay.plan = &*walked.plan;
                return;
            }
            walked.plan->append(frame.shift, records);
            replay.sorted = sorted;
        } else
            walk(context, frame, formula, records, read_values);
    }

private:
    struct Walked {
        bool traced = false;
        bool replayable = false;
        ReferenceTrace trace;
        std::optional<ReadPlan> plan;  // of the trace, when replayable
    };
    using ShapeSheet = std::pair<const FormulaShape*, std::uint64_t>;

    static void walk(const EvaluationContext& context, const EvaluationFrame& frame,
                     const FormulaShape& formula, DependencyReferences& records,
                     bool& read_values) {
        VisitedNames visited;
        ParameterList parameters;
        collect_references(context, frame, formula.expr, visited, parameters, records,
                           &read_values);
    }
    static void walk_first(const EvaluationContext& context, const EvaluationFrame& frame,
                           const FormulaShape& formula, DependencyReferences& records,
                           bool& read_values, Walked& walked) {
        VisitedNames visited;
        ParameterList parameters;
        collect_traced_references(context, frame, formula.expr, visited, parameters, records,
                                  read_values, walked.trace);
        walked.replayable =
            !read_values &&
            std::ranges::all_of(walked.trace.steps, [&](const ReferenceTrace::Step& step) {
                return step.in_definition ? step.shift.is_zero() : step.shift == frame.shift;
            });
        if (walked.replayable)
            walked.plan.emplace(context, frame.sheet, walked.trace);
        else
            walked.trace = {};
    }

    struct Column {
        ShapeSheet key{nullptr, 0};
        Walked walked;
    };
    std::vector<Column> columns_;
    bool direct_;
};

// The precedents and the kept reads of a formula whose walk a plain plan replays, ordered
// at the formula's shift, in a workbook without spill ranges or legacy arrays:
// resolve_precedent_keys and add_formula_reads over the plan's records, with the same
// polls, but without the list of records and without sorting: plain records in order give
// the cells and areas in order, each once. `reads` gains the formula's reads; true when
// the check stopped it.
bool resolve_plain_replay(const EvaluationContext& context, const FormulaPositions& positions,
                          const CellKey& cell, std::uint32_t position, const ReadPlan& plan,
                          ReferenceShift shift, std::vector<CellKey>& keys,
                          std::vector<KeyArea>& areas, FormulaReads& reads,
                          CancellationCheck check) {
    const std::size_t sheet_count = context.workbook->sheets().size();
    return !plan.each_moved(
        shift, [&](const DependencyReference& record, const runtime::CellRange& r, bool repeat) {
            const std::uint64_t sheet = record.sheets.first;
            if (record.kind == ReferenceKind::Cell) {
                if (sheet >= sheet_count || !valid_cell(r.start_row, r.start_column))
                    throw std::logic_error("resolved cell address");
                if (check()) return false;
                if (repeat) return true;
                if (positions.contains(sheet, r.start_row, r.start_column))
                    keys.push_back({sheet, r.start_row, r.start_column});
                reads.cells.push_back({{sheet, r.start_row, r.start_column}, position});
                return true;
            }
            // An area of more than one cell on one sheet.
            if (sheet < sheet_count) {
                if (check()) return false;
                if (repeat) return true;
                check_rectangle_rows(r);
                if (positions.any_in(sheet, r))
                    areas.push_back({sheet, r.start_row, r.start_column, r.end_row, r.end_column});
            }
            if (repeat) return true;
            reads.areas.push_back({cell, sheet, r.start_row, r.start_column, r.end_row,
                                   r.end_column, static_cast<std::uint8_t>(record.whole_column)});
            return true;
        });
}

}  // namespace

template <class Each>
void FormulaPositions::add_sheet(std::size_t sheet, const Each& each) {
    // One walk counts the cells of each column, a second hands each row to its column in
    // the order the rows come (ascending where the cells come by row, as a sheet's formula
    // cells do): no list of (column, row) pairs is built and sorted by column.
    std::vector<std::uint32_t> counts;  // by column number
    each([&](std::uint32_t column, std::uint32_t) {
        if (column >= counts.size()) counts.resize(std::size_t{column} + 1, 0);
        ++counts[column];
    });
    auto& columns = sheets_[sheet].columns;
    std::vector<std::uint32_t> position_of(counts.size(), 0);  // by column number
    for (std::size_t c = 0; c < counts.size(); ++c) {
        if (counts[c] == 0) continue;
        position_of[c] = static_cast<std::uint32_t>(columns.size());
        Column column{static_cast<std::uint32_t>(c), {}};
        column.rows.reserve(counts[c]);
        columns.push_back(std::move(column));
    }
    if (columns.empty()) return;
    each([&](std::uint32_t column, std::uint32_t row) {
        columns[position_of[column]].rows.push_back(row);
    });
    for (Column& column : columns) {
        if (!std::is_sorted(column.rows.begin(), column.rows.end()))
            std::sort(column.rows.begin(), column.rows.end());
        // Rows of distinct cells: no repeats, so a span as long as the count is unbroken.
        column.dense = column.rows.back() - column.rows.front() + 1 == column.rows.size();
    }
    auto& first_from = sheets_[sheet].first_from;
    first_from.resize(std::size_t{columns.back().column} + 1);
    std::uint32_t at = 0;
    for (std::size_t c = 0; c < first_from.size(); ++c) {
        while (columns[at].column < c) ++at;
        first_from[c] = at;
    }
}

FormulaPositions::FormulaPositions(const workbook::WorkbookModel& workbook) {
    sheets_.resize(workbook.sheets().size());
    for (std::size_t s = 0; s < sheets_.size(); ++s) {
        const auto& formula_cells = workbook.sheets()[s].formula_cells();
        add_sheet(s, [&](const auto& visit) {
            for (const auto& [row, column] : formula_cells) visit(column, row);
        });
    }
    add_legacy_arrays(workbook);
}

FormulaPositions::FormulaPositions(const EvaluationContext& context) {
    const auto& sheets = context.workbook->sheets();
    std::size_t formula_cells = 0;
    for (const auto& sheet : sheets) formula_cells += sheet.formula_cells().size();
    // Only a context built from every formula cell of its workbook records whether dynamic
    // arrays lack ranges; its parsed formulas and parse errors are formula cells of that
    // workbook, so equal counts mean they are all of them.
    const std::size_t parsed = context.formulas ? context.formulas->size() : 0;
    if (!context.unrecorded_dynamic_arrays ||
        parsed + context.parse_errors.size() != formula_cells) {
        *this = FormulaPositions(*context.workbook);
        return;
    }
    sheets_.resize(sheets.size());
    // Only the keys of the formulas are read: where the map packs them all, straight from
    // its key table.
    auto fill = [&](auto formula, auto formulas_end, auto key_of) {
        auto error = context.parse_errors.begin();
        for (std::size_t s = 0; s < sheets_.size(); ++s) {
            const auto formulas_from = formula;
            const auto errors_from = error;
            while (formula != formulas_end && key_of(formula).sheet == s) ++formula;
            while (error != context.parse_errors.end() && error->first.sheet == s) ++error;
            const auto formulas_to = formula;
            const auto errors_to = error;
            add_sheet(s, [&](const auto& visit) {
                for (auto at = formulas_from; at != formulas_to; ++at)
                    visit(key_of(at).column, key_of(at).row);
                for (auto at = errors_from; at != errors_to; ++at)
                    visit(at->first.column, at->first.row);
            });
        }
    };
    const FormulaMap* formulas = context.formulas.get();
    if (formulas != nullptr && formulas->size() == formulas->packed_size() &&
        formulas->shared_keys()) {
        const auto keys = formulas->shared_keys();
        fill(keys->keys().begin(), keys->keys().end(),
             [](auto at) -> const CellKey& { return *at; });
    } else if (formulas != nullptr) {
        fill(formulas->begin(), formulas->end(), [](auto at) { return at->first; });
    } else {
        fill(FormulaMap::const_iterator{}, FormulaMap::const_iterator{},
             [](auto at) { return at->first; });
    }
    add_legacy_arrays(*context.workbook);
}

// A legacy array formula is calculated at its top-left cell, which then writes every cell
// of its range: a read of another cell of the range must wait for the anchor, which
// holds the only formula of the range. A range of one cell holds only its anchor, and an
// anchor off its range's top-left cell fills nothing but itself.
void FormulaPositions::add_legacy_arrays(const workbook::WorkbookModel& workbook) {
    append_array_formula_ranges(workbook, true, legacy_arrays_, CancellationCheck::never());
    std::erase_if(legacy_arrays_, [](const SpillRange& array) {
        const runtime::CellRange& r = array.range;
        return (r.start_row == r.end_row && r.start_column == r.end_column) ||
               r.start_row != array.anchor.row || r.start_column != array.anchor.column;
    });
    if (!legacy_arrays_.empty()) legacy_array_index_.rebuild(legacy_arrays_);
}

void FormulaPositions::append_legacy_array_anchor(std::uint64_t sheet, std::uint32_t row,
                                                  std::uint32_t column, const CellKey& reader,
                                                  std::vector<CellKey>& keys) const {
    if (legacy_arrays_.empty()) return;
    if (auto found = legacy_array_index_.first_containing(legacy_arrays_, sheet, row, column))
        if (legacy_arrays_[*found].anchor != reader) keys.push_back(legacy_arrays_[*found].anchor);
}

void FormulaPositions::append_legacy_array_anchors(std::uint64_t sheet,
                                                   const runtime::CellRange& range,
                                                   const CellKey& reader,
                                                   std::vector<CellKey>& keys,
                                                   std::vector<std::size_t>& found) const {
    if (legacy_arrays_.empty()) return;
    legacy_array_index_.intersecting(legacy_arrays_, sheet, range, found);
    for (std::size_t position : found)
        if (legacy_arrays_[position].anchor != reader)
            keys.push_back(legacy_arrays_[position].anchor);
}

bool FormulaPositions::contains(std::uint64_t sheet, std::uint32_t row,
                                std::uint32_t column) const {
    if (sheet >= sheets_.size()) return false;
    const Sheet& held = sheets_[sheet];
    const std::size_t position = held.first_column_from(column);
    if (position == held.columns.size() || held.columns[position].column != column) return false;
    const Column& found = held.columns[position];
    if (found.dense)
        return row >= found.rows.front() && row - found.rows.front() < found.rows.size();
    const std::size_t at = first_row_from(found, row);
    return at < found.rows.size() && found.rows[at] == row;
}

std::size_t FormulaPositions::first_row_from(const Column& column, std::uint32_t row) {
    const auto& rows = column.rows;
    if (column.dense)
        return row <= rows.front() ? 0 : std::min<std::size_t>(row - rows.front(), rows.size());
    auto bound_at = [&](std::size_t at) {
        return at <= rows.size() && (at == rows.size() || rows[at] >= row) &&
               (at == 0 || rows[at - 1] < row);
    };
    if (bound_at(column.hint)) return column.hint;
    if (bound_at(column.hint + 1)) return ++column.hint;
    column.hint =
        static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), row) - rows.begin());
    return column.hint;
}

bool FormulaPositions::any_in(std::uint64_t sheet, const runtime::CellRange& range) const {
    if (sheet >= sheets_.size()) return false;
    const auto& columns = sheets_[sheet].columns;
    auto it = columns.begin() +
              static_cast<std::ptrdiff_t>(sheets_[sheet].first_column_from(range.start_column));
    for (; it != columns.end() && it->column <= range.end_column; ++it) {
        const std::size_t row = first_row_from(*it, range.start_row);
        if (row < it->rows.size() && it->rows[row] <= range.end_row) return true;
    }
    return false;
}

EvaluationFrame analysis_frame(const CellKey& cell, EvaluationCounters& counters,
                               CancellationCheck check) {
    EvaluationFrame frame;
    frame.counters = &counters;
    frame.cancellation = check;
    frame.sheet = cell.sheet;
    frame.row = cell.row;
    frame.column = cell.column;
    frame.charge_iterations = true;
    return frame;
}

EvaluationFrame analysis_frame(const CellKey& cell, const FormulaShape& formula,
                               EvaluationCounters& counters, CancellationCheck check) {
    EvaluationFrame frame = analysis_frame(cell, counters, check);
    frame.shift = formula.shift_at(cell.row, cell.column);
    return frame;
}

namespace {

// An analysis frame of one walk made the frame analysis_frame gives for the next formula,
// its counters cleared: the walks copy the frames they change, so only these fields differ.
void move_analysis_frame(EvaluationFrame& frame, const CellKey& cell, const FormulaShape& formula) {
    *frame.counters = {};
    frame.sheet = cell.sheet;
    frame.row = cell.row;
    frame.column = cell.column;
    frame.shift = formula.shift_at(cell.row, cell.column);
}

}  // namespace

bool resolve_precedent_keys(const EvaluationContext& context, const FormulaPositions& positions,
                            const CellKey& reader, const DependencyReferences& records,
                            std::vector<CellKey>& keys, std::vector<KeyArea>& areas,
                            CancellationCheck check) {
    const auto& sheets = context.workbook->sheets();
    std::vector<std::size_t> spills;
    for (const DependencyReference& record : records) {
        switch (record.kind) {
            case ReferenceKind::Cell:
            case ReferenceKind::SpillAnchor: {
                if (record.sheet() >= sheets.size() || !valid_cell(record.row(), record.column()))
                    throw std::logic_error("resolved cell address");
                if (check()) return true;
                resolve_cell(context, positions, reader, record.sheet(), record.row(),
                             record.column(), keys);
                break;
            }
            case ReferenceKind::Area: {
                const auto& r = record.range;
                for (std::uint64_t s = record.sheets.first;
                     s <= record.sheets.last && s < sheets.size(); ++s) {
                    if (check()) return true;
                    if (r.start_row == r.end_row && r.start_column == r.end_column) {
                        if (!valid_cell(r.start_row, r.start_column))
                            throw std::logic_error("resolved single-cell rectangle");
                        resolve_cell(context, positions, reader, s, r.start_row, r.start_column,
                                     keys);
                        continue;
                    }
                    check_rectangle_rows(r);
                    if (positions.any_in(s, r))
                        areas.push_back({s, r.start_row, r.start_column, r.end_row, r.end_column});
                    positions.append_legacy_array_anchors(s, r, reader, keys, spills);
                    context.spill_index.intersecting(context.spill_ranges, s, r, spills);
                    for (std::size_t position : spills) {
                        if (check()) return true;
                        keys.push_back(context.spill_ranges[position].anchor);
                    }
                }
                break;
            }
            case ReferenceKind::TableTopology:
            case ReferenceKind::FormulaText:
                break;
        }
    }
    return false;
}

bool precedents_of_formula(const EvaluationContext& context, const FormulaPositions& positions,
                           const CellKey& cell, const FormulaShape& formula,
                           std::vector<CellKey>& keys, std::vector<KeyArea>& areas,
                           CancellationCheck check) {
    EvaluationCounters counters;
    EvaluationFrame frame = analysis_frame(cell, formula, counters, check);
    VisitedNames visited;
    ParameterList parameters;
    DependencyReferences records;
    collect_references(context, frame, formula.expr, visited, parameters, records);
    if (check()) return true;
    keys.clear();
    areas.clear();
    if (resolve_precedent_keys(context, positions, cell, records, keys, areas, check)) return true;
    sort_unique(keys);
    sort_unique(areas);
    return false;
}

void add_formula_reads(const CellKey& cell, std::uint32_t position, DependencyReferences& records,
                       FormulaReads& reads, bool sorted) {
    if (!sorted) sort_list(records, [](auto first, auto last) { std::stable_sort(first, last); });
    records.erase(std::unique(records.begin(), records.end()), records.end());
    for (const DependencyReference& record : records) {
        switch (record.kind) {
            case ReferenceKind::TableTopology:
                reads.tables.emplace_back(record.table_id, record.table_digest);
                break;
            case ReferenceKind::Cell:
            case ReferenceKind::SpillAnchor:
            case ReferenceKind::FormulaText:
                reads.cells.push_back({{record.sheet(), record.row(), record.column()}, position});
                break;
            case ReferenceKind::Area:
                for (std::uint64_t s = record.sheets.first; s <= record.sheets.last; ++s)
                    reads.areas.push_back({cell, s, record.range.start_row,
                                           record.range.start_column, record.range.end_row,
                                           record.range.end_column,
                                           static_cast<std::uint8_t>(record.whole_column)});
                break;
        }
    }
}

PrecedentMap resolve_reference_rectangles(const EvaluationContext& context,
                                          CancellationCheck check) {
    PrecedentMap map;
    map.reads = std::make_shared<FormulaReads>();
    const PrecedentMap cancelled{{}, {}, PrecedentStatus::Cancelled, std::nullopt, nullptr};
    if (check()) return cancelled;
    if (!context.formulas) return map;
    // A list per formula in the map's key order: where the map holds every formula packed,
    // the lists take its keys instead of a copy.
    if (context.formulas->size() == context.formulas->packed_size())
        if (auto keys = context.formulas->shared_keys()) {
            map.lists = PrecedentLists(keys);
            map.areas = AreaPrecedentLists(std::move(keys));
        }
    FormulaReads& reads = *map.reads;
    reads.formulas = context.formulas.get();
    // Most formulas read a cell or an area or two; memory reserved and never written
    // costs no pages, while outgrowing a reservation copies all that came before into a
    // fresh block.
    if (context.formulas->size() >= UINT32_MAX)
        throw std::length_error("precedents: too many formulas");
    reads.kept.reserve(context.formulas->size());
    reads.cells.reserve(2 * context.formulas->size());
    reads.areas.reserve(context.formulas->size());
    const FormulaPositions positions(context);
    std::uint64_t total = 0;
    std::vector<CellKey> keys;
    std::vector<KeyArea> areas;
    DependencyReferences records;
    ShapeWalks shape_walks(context.spill_ranges.empty() && !positions.has_legacy_arrays());
    EvaluationCounters counters;
    EvaluationFrame frame = analysis_frame({}, counters, check);
    // Most workbooks have neither set: they are not searched then.
    const bool name_cells =
        !context.circular_name_cells.empty() || !context.deep_name_cells.empty();
    enum class Next : std::uint8_t { Go, Stop, Cancel };
    auto take = [&](const CellKey& cell, const FormulaShape& formula) {
        if (name_cells && (context.circular_name_cells.contains(cell) ||
                           context.deep_name_cells.contains(cell))) {
            map.lists.append(cell, {});
            map.areas.append(cell, {});
            reads.kept.push_back(false);
            return Next::Go;
        }
        move_analysis_frame(frame, cell, formula);
        records.clear();
        bool read_values = false;
        ShapeWalks::Replay replay;
        shape_walks.collect(context, frame, formula, records, read_values, replay);
        if (check()) return Next::Cancel;
        keys.clear();
        areas.clear();
        const auto position = static_cast<std::uint32_t>(reads.kept.size());
        const std::size_t cells_before = reads.cells.size();
        const std::size_t areas_before = reads.areas.size();
        if (replay.plan != nullptr) {
            if (resolve_plain_replay(context, positions, cell, position, *replay.plan, frame.shift,
                                     keys, areas, reads, check))
                return Next::Cancel;
        } else {
            if (resolve_precedent_keys(context, positions, cell, records, keys, areas, check))
                return Next::Cancel;
            sort_unique(keys);
            sort_unique(areas);
        }
        const std::uint64_t edges = precedent_edges(keys, areas);
        const bool overflow = total + edges < total;
        total += edges;
        if (overflow || total > context.options.limits.max_dependency_edges) {
            // This formula and the ones after it are left out; those before keep their
            // precedents and are calculated.
            map.status = PrecedentStatus::EdgeLimitExceeded;
            map.stop = cell;
            reads.cells.resize(cells_before);  // what a plain replay kept of it
            reads.areas.resize(areas_before);
            return Next::Stop;
        }
        reads.kept.push_back(!read_values);
        if (!read_values && replay.plan == nullptr)
            add_formula_reads(cell, position, records, reads, replay.sorted);
        map.lists.append(cell, keys);
        map.areas.append(cell, areas);
        return Next::Go;
    };
    const FormulaMap& formulas = *context.formulas;
    Next next = Next::Go;
    if (auto shared = formulas.shared_keys(); shared && formulas.size() == formulas.packed_size()) {
        // Every formula packed: the walk goes by position, each key from the shared table
        // and each shape from the map's table, without the map's iterator; the tree of the
        // formula a few places on is fetched into the cache meanwhile.
        constexpr std::size_t kAhead = 8;
        const std::vector<CellKey>& cells = shared->keys();
        const std::size_t n = formulas.size();
        for (std::size_t i = 0; i < n && next == Next::Go; ++i) {
            if (i + kAhead < n) {
                const auto* root =
                    reinterpret_cast<const char*>(&formulas.packed_shape(i + kAhead)->expr);
                __builtin_prefetch(root);
                __builtin_prefetch(root + sizeof(Expr) - 1);
            }
            next = take(cells[i], *formulas.packed_shape(i));
        }
    } else {
        FormulaPrefetch prefetch(formulas);
        for (const auto& [cell, formula] : formulas) {
            prefetch.step();
            next = take(cell, *formula);
            if (next != Next::Go) break;
        }
    }
    if (next == Next::Cancel) return cancelled;
    map.lists.seal();
    map.areas.seal();
    return map;
}

}  // namespace gridmint::calculation::eval::dependency
