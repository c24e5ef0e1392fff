#pragma once

// Compiled forms of simple formula shapes. A filled-down column repeats one shape whose
// tree is walked again at every cell; a shape made only of number constants, single cells
// of the formula's own sheet, unary minus and plus, + - * /, comparisons, IF and SUM over a
// few cells of its sheet is turned once into a small postfix program over doubles, run at
// each cell of the shape with the cell's shift.
//
// The tree walk stays the reference: a program answers only where the walk would give a
// number without an exact decimal by the same steps, and gives up at the first step where
// the walk might do anything else (an operand that is not a plain number, a result that is
// not finite, a division by zero, an IF without its else-branch taking it). The cell is
// then evaluated by the tree walk from the start. A program reads the cells the walk reads,
// in the walk's order, through the same cursor and with the same exact-decimal requests;
// it polls the cancellation check before each read as the walk does, and counts each read
// as the walk's fetched cell. Those polls are replayed to the walk of a cell it gave up,
// so that the check is polled as often, with the same answers, as by the walk alone.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/context.hpp"
#include "calculation/formula_shape.hpp"
#include "calculation/syntax.hpp"

namespace gridmint::calculation::eval::orchestration {

// Whether the passes run compiled shapes (on unless turned off). The differential test
// turns them off for the run it compares with.
void use_shape_programs(bool on) noexcept;
bool shape_programs_used() noexcept;
// The cells that programs have answered in this process, for the tests to see that they
// compared something.
std::uint64_t shape_program_answers() noexcept;

class ShapeProgram {
public:
    // The program of `shape` under the context's options and names, or none when the tree
    // holds anything a program does not evaluate as the walk does.
    static std::optional<ShapeProgram> compile(const EvaluationContext& context,
                                               const FormulaShape& shape);

    // What a run at one cell gave: its number and the cells it read, or that it gave up
    // after `polls` polls of the check, the last of which answered `last_poll`.
    struct Outcome {
        bool done = false;
        double value = 0;
        std::uint64_t fetched_cells = 0;
        std::uint32_t polls = 0;
        bool last_poll = false;
    };
    Outcome run(CellReadCursor& reads, CancellationCheck check, const CellKey& cell,
                ReferenceShift shift) const;

    enum class Op : std::uint8_t {
        Number,       // push `number`
        Read,         // push the cell at `first`
        Negate,       // the top negated
        Arithmetic,   // the two top ones combined by `binary`: the lower one is the left
        Compare,      // operand; a comparison pushes 1 or 0
        JumpIfFalse,  // pop; a zero continues at `target`
        Jump,         // continue at `target`
        GiveUp,       // the walk gives something other than a number here
        SumStart,     // push 0
        SumCells,     // add the block `first`:`last` to the top, cell by cell
        SumEnd,       // a sum that is not finite gives up
    };
    struct Corner {
        std::uint32_t row = 0;
        std::uint32_t column = 0;
        bool row_absolute = false;
        bool column_absolute = false;
    };
    struct Step {
        Op op = Op::Number;
        bool exact = false;  // Read, SumCells: the read asks for an exact decimal
        BinaryOperator binary = BinaryOperator::Add;  // Arithmetic, Compare
        std::uint32_t target = 0;
        double number = 0;
        Corner first;
        Corner last;
    };

private:
    std::vector<Step> steps_;
};

// The programs of the shapes one pass meets, each compiled once, when the pass may use
// them at all. A cell at its shape's origin is left to the walk: a formula met once (most
// one-off formulas) is never compiled. A program that gives up at most of the cells it
// runs at (a run over cells whose numbers carry exact decimals) is dropped for the rest of
// the pass, so that its cells are not read twice.
class ShapePrograms {
public:
    explicit ShapePrograms(const EvaluationContext& context);
    ~ShapePrograms();
    ShapePrograms(const ShapePrograms&) = delete;
    ShapePrograms& operator=(const ShapePrograms&) = delete;

    struct Entry {
        std::optional<ShapeProgram> program;
        std::uint32_t runs = 0;
        std::uint32_t give_ups = 0;
    };

    // Whether the pass may run programs.
    bool enabled() const { return enabled_; }
    // The program to run at `cell` of `shape`; null for the walk.
    Entry* find(const FormulaShape& shape, const CellKey& cell);
    // Records how a run of the entry's program ended.
    void ran(Entry& entry, bool done) {
        ++entry.runs;
        if (done) {
            ++answers_;
            return;
        }
        ++entry.give_ups;
        if (entry.give_ups >= kGiveUpsKept && entry.give_ups * 2 >= entry.runs)
            entry.program.reset();
    }

private:
    static constexpr std::uint32_t kGiveUpsKept = 16;

    struct Recent {
        const FormulaShape* shape = nullptr;
        Entry* entry = nullptr;
    };

    const EvaluationContext& context_;
    bool enabled_ = false;
    std::unordered_map<const FormulaShape*, Entry> programs_;
    // The shapes met last: the cells of a row of filled-down columns take turns.
    std::array<Recent, 8> recent_{};
    std::size_t next_recent_ = 0;
    std::uint64_t answers_ = 0;
};

}  // namespace gridmint::calculation::eval::orchestration
