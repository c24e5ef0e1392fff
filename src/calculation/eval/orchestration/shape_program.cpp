#include "calculation/eval/orchestration/shape_program.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string_view>

#include "calculation/eval/expression/operators.hpp"
#include "calculation/functions/call_check.hpp"
#include "calculation/functions/descriptor.hpp"
#include "calculation/functions/dispatch.hpp"
#include "calculation/functions/registry.hpp"

namespace gridmint::calculation::eval::orchestration {

namespace {

std::atomic<bool> programs_on{true};
std::atomic<std::uint64_t> program_answers{0};

// A program stays small: its stack lives in the run's frame, and each of its reads is
// counted against max_array_cells before it is compiled (a program reads at most this many
// cells, so no read of it meets that limit when the limit is at least as large).
constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kMaxStack = 16;
constexpr std::uint64_t kMaxReads = 64;

using Op = ShapeProgram::Op;
using Step = ShapeProgram::Step;
using Corner = ShapeProgram::Corner;
using expression::apply_binary_to_numbers;
using expression::compare_numbers;
using expression::finite_arithmetic;

const functions::FunctionDescriptor* row_named(std::string_view name) {
    const functions::FunctionDescriptor* row = functions::lookup_builtin_function(name);
    return row != nullptr && functions::has_direct_call(*row) ? row : nullptr;
}

Corner corner_of(const CellRef& cell) {
    return {cell.row, cell.column, cell.row_absolute, cell.column_absolute};
}

// The single cell of the formula's own sheet a reference names, as the walk reads it
// straight from the cursor; null for any other reference.
const CellRef* own_sheet_cell(const Expr& node) {
    const auto* reference = node.get_if<expr::Reference>();
    if (reference == nullptr || reference->sheet || reference->last_sheet) return nullptr;
    const auto* one = std::get_if<reference_area::Cell>(&reference->area);
    return one != nullptr ? &one->cell : nullptr;
}

// Compiles a tree the way evaluate_scalar and evaluate_scalar_value walk it. A node is
// compiled for one of the walk's two reads of it: as a value (evaluate_scalar_value, which
// asks no cell for its exact decimal) or as a result (evaluate_scalar, which does).
class Compiler {
public:
    explicit Compiler(const EvaluationContext& context) : context_(context) {}

    struct Node {
        bool logical = false;    // a comparison: 1 or 0, never an arithmetic operand here
        bool may_exact = false;  // the walk's result may carry an exact decimal
    };

    std::optional<std::vector<Step>> compile(const Expr& root) {
        const Expr& n = without_parentheses(root);
        // The root is read as a result: a call at the root goes to the dispatcher as a
        // call anywhere else does, whose result carries no decimal.
        auto node = emit(n, true);
        if (!node || node->logical || node->may_exact || failed_) return std::nullopt;
        if (reads_ > context_.options.limits.max_array_cells) return std::nullopt;
        return std::move(steps_);
    }

private:
    std::optional<Node> fail() {
        failed_ = true;
        return std::nullopt;
    }
    bool push(Step step, int stack_change) {
        if (steps_.size() >= kMaxSteps) return false;
        depth_ += stack_change;
        if (depth_ > static_cast<int>(kMaxStack)) return false;
        steps_.push_back(step);
        return true;
    }
    bool push_op(Op op, int stack_change) {
        Step step;
        step.op = op;
        return push(step, stack_change);
    }
    bool read_cells(std::uint64_t cells) {
        reads_ += cells;
        return reads_ <= kMaxReads;
    }

    // `as_result`: read as evaluate_scalar reads it (cells asked for exact decimals), else
    // as evaluate_scalar_value reads it.
    std::optional<Node> emit(const Expr& node, bool as_result) {
        if (failed_) return std::nullopt;
        const Expr& n = without_parentheses(node);
        switch (n.kind()) {
            case ExprKind::NumberLiteral: {
                const auto& literal = *n.get_if<expr::NumberLiteral>();
                Step step;
                step.number = literal.value;
                if (!push(step, 1)) return fail();
                return Node{false, static_cast<bool>(literal.exact)};
            }
            case ExprKind::Reference: {
                const CellRef* cell = own_sheet_cell(n);
                if (cell == nullptr || !read_cells(1)) return fail();
                Step step;
                step.op = Op::Read;
                step.exact = as_result;
                step.first = corner_of(*cell);
                if (!push(step, 1)) return fail();
                // A read that asks for the decimal goes on only without one.
                return Node{};
            }
            case ExprKind::Unary: {
                const auto& unary = *n.get_if<expr::Unary>();
                if (unary.op != UnaryOperator::Negate && unary.op != UnaryOperator::UnaryPlus)
                    return fail();
                auto operand = emit(*unary.operand, true);
                if (!operand || operand->logical) return fail();
                if (unary.op == UnaryOperator::Negate && !push_op(Op::Negate, 0)) return fail();
                return Node{false, operand->may_exact};  // the operand's decimal is kept
            }
            case ExprKind::Binary:
                return emit_binary(*n.get_if<expr::Binary>());
            case ExprKind::Call:
                return emit_call(*n.get_if<expr::Call>());
            default:
                return fail();
        }
    }

    std::optional<Node> emit_binary(const expr::Binary& binary) {
        const bool arithmetic =
            binary.op == BinaryOperator::Add || binary.op == BinaryOperator::Subtract ||
            binary.op == BinaryOperator::Multiply || binary.op == BinaryOperator::Divide;
        const bool comparison = compare_numbers(binary.op, 0, 0).has_value();
        if (!arithmetic && !comparison) return fail();
        Step step;
        step.op = arithmetic ? Op::Arithmetic : Op::Compare;
        step.binary = binary.op;
        const bool additive =
            binary.op == BinaryOperator::Add || binary.op == BinaryOperator::Subtract;
        if (additive) {
            // The left operand is read as a result; the right one as a value when the left
            // has no decimal, else as a result. Two operands with decimals make an exact
            // sum, which a program does not work out.
            auto left = emit(*binary.left, true);
            if (!left || left->logical) return fail();
            auto right = emit(*binary.right, left->may_exact);
            if (!right || right->logical || (left->may_exact && right->may_exact)) return fail();
            if (!push(step, -1)) return fail();
            return Node{};
        }
        // Other operators read both operands as values; their result has no decimal.
        auto left = emit(*binary.left, false);
        if (!left || left->logical) return fail();
        auto right = emit(*binary.right, false);
        if (!right || right->logical) return fail();
        if (!push(step, -1)) return fail();
        return Node{comparison, false};
    }

    // A call the dispatcher answers by its direct path: every argument settles its checks
    // by its form (no parentheses, no empty argument), and no defined name of any scope
    // can stand for the name called.
    bool direct_call(const expr::Call& call, const functions::FunctionDescriptor* wanted) {
        if (wanted == nullptr || context_.dispatcher != &functions::builtin_dispatcher())
            return false;
        const functions::FunctionDescriptor* row =
            call.target.bound() ? call.target.row() : functions::lookup_builtin_function(call.name);
        if (row != wanted || !functions::accepts_argument_count(*row, call.args.size()))
            return false;
        const workbook::WorkbookModel& workbook = *context_.workbook;
        if (!workbook.defined_names().empty()) {
            if (workbook.find_defined_name(0, call.name) != nullptr) return false;
            for (const workbook::Sheet& sheet : workbook.sheets())
                if (workbook.find_defined_name(sheet.id().value(), call.name) != nullptr)
                    return false;
        }
        for (const Expr& arg : call.args) {
            switch (arg.kind()) {
                case ExprKind::NumberLiteral:
                case ExprKind::Reference:
                case ExprKind::Unary:
                case ExprKind::Binary:
                case ExprKind::Call:
                    break;
                default:
                    return false;
            }
        }
        return true;
    }

    std::optional<Node> emit_call(const expr::Call& call) {
        static const functions::FunctionDescriptor* const if_row = row_named("IF");
        static const functions::FunctionDescriptor* const sum_row = row_named("SUM");
        if (direct_call(call, if_row)) return emit_if(call);
        if (direct_call(call, sum_row)) return emit_sum(call);
        return fail();
    }

    // IF's direct path: the condition read as a value and coerced to a logical (a number
    // is true unless zero), then the branch taken read as a value. Without an
    // else-branch a false condition gives FALSE, which a program does not give.
    std::optional<Node> emit_if(const expr::Call& call) {
        auto condition = emit(call.args[0], false);
        if (!condition) return fail();
        const std::size_t jump_if_false = steps_.size();
        if (!push_op(Op::JumpIfFalse, -1)) return fail();
        auto taken = emit(call.args[1], false);
        if (!taken || taken->logical) return fail();
        const std::size_t jump = steps_.size();
        if (!push_op(Op::Jump, -1)) return fail();  // the other branch pushes in its place
        steps_[jump_if_false].target = static_cast<std::uint32_t>(steps_.size());
        if (call.args.size() == 3) {
            auto other = emit(call.args[2], false);
            if (!other || other->logical) return fail();
        } else if (!push_op(Op::GiveUp, 1)) {
            return fail();
        }
        steps_[jump].target = static_cast<std::uint32_t>(steps_.size());
        return Node{};  // the dispatcher's result carries no decimal
    }

    // SUM's direct path over references of the formula's own sheet to single cells and
    // blocks: each cell read in row-major order, asking for its decimal under
    // ExcelNearZero. A first operand without a decimal ends the exact tracking, and the
    // sum is the float sum of the cells in order.
    std::optional<Node> emit_sum(const expr::Call& call) {
        const bool exact = context_.options.semantics == ArithmeticSemantics::ExcelNearZero;
        if (!push_op(Op::SumStart, 1)) return fail();
        for (const Expr& arg : call.args) {
            const auto* reference = arg.get_if<expr::Reference>();
            if (reference == nullptr || reference->sheet || reference->last_sheet) return fail();
            Step step;
            step.op = Op::SumCells;
            step.exact = exact;
            if (const auto* one = std::get_if<reference_area::Cell>(&reference->area)) {
                step.first = step.last = corner_of(one->cell);
            } else if (const auto* block =
                           std::get_if<reference_area::CellBlock>(&reference->area)) {
                step.first = corner_of(block->first);
                step.last = corner_of(block->last);
            } else {
                return fail();
            }
            // The block's size does not depend on where it is read unless exactly one of
            // two corners of a side is absolute; such blocks are left to the walk.
            if (step.first.row_absolute != step.last.row_absolute ||
                step.first.column_absolute != step.last.column_absolute)
                return fail();
            const std::uint64_t rows = std::max(step.first.row, step.last.row) -
                                       std::min(step.first.row, step.last.row) + 1;
            const std::uint64_t columns = std::max(step.first.column, step.last.column) -
                                          std::min(step.first.column, step.last.column) + 1;
            if (rows > kMaxReads || columns > kMaxReads || !read_cells(rows * columns))
                return fail();
            if (!push(step, 0)) return fail();
        }
        if (!push_op(Op::SumEnd, 0)) return fail();
        return Node{};
    }

    const EvaluationContext& context_;
    std::vector<Step> steps_;
    int depth_ = 0;
    std::uint64_t reads_ = 0;
    bool failed_ = false;
};

std::uint32_t moved(std::uint32_t value, bool absolute, std::int32_t by) {
    return absolute ? value : static_cast<std::uint32_t>(static_cast<std::int64_t>(value) + by);
}

bool in_grid(std::uint32_t row, std::uint32_t column) {
    return row >= 1 && row <= kMaxRow && column >= 1 && column <= kMaxColumn;
}

}  // namespace

void use_shape_programs(bool on) noexcept {
    programs_on.store(on, std::memory_order_relaxed);
}

bool shape_programs_used() noexcept {
    return programs_on.load(std::memory_order_relaxed);
}

std::optional<ShapeProgram> ShapeProgram::compile(const EvaluationContext& context,
                                                  const FormulaShape& shape) {
    auto steps = Compiler(context).compile(shape.expr);
    if (!steps) return std::nullopt;
    ShapeProgram program;
    program.steps_ = std::move(*steps);
    return program;
}

ShapeProgram::Outcome ShapeProgram::run(CellReadCursor& reads, CancellationCheck check,
                                        const CellKey& cell, ReferenceShift shift) const {
    std::array<double, kMaxStack> stack;
    std::size_t top = 0;
    Outcome outcome;
    // The walk's steps before each read: the poll (a cancelled read is an error), then
    // the count of the cell.
    auto read = [&](std::uint32_t row, std::uint32_t column, bool exact) -> std::optional<double> {
        ++outcome.polls;
        if (check()) {
            outcome.last_poll = true;
            return std::nullopt;
        }
        if (!in_grid(row, column)) return std::nullopt;
        ++outcome.fetched_cells;
        return reads.read_plain_number({cell.sheet, row, column}, exact);
    };
    const Step* steps = steps_.data();
    const std::size_t count = steps_.size();
    for (std::size_t pc = 0; pc < count;) {
        const Step& step = steps[pc++];
        switch (step.op) {
            case Op::Number:
                stack[top++] = step.number;
                break;
            case Op::Read: {
                auto number =
                    read(moved(step.first.row, step.first.row_absolute, shift.rows),
                         moved(step.first.column, step.first.column_absolute, shift.columns),
                         step.exact);
                if (!number) return outcome;
                stack[top++] = *number;
                break;
            }
            case Op::Negate:
                stack[top - 1] = -stack[top - 1];
                break;
            case Op::Arithmetic: {
                // The walk's steps for two numbers: the quotient, or a result that is not a
                // number (#DIV/0!, #NUM!), where the program gives up.
                const double b = stack[--top];
                const double a = stack[top - 1];
                if (auto r = finite_arithmetic(step.binary, a, b)) {
                    stack[top - 1] = *r;
                    break;
                }
                auto value = apply_binary_to_numbers(step.binary, a, b);
                if (!value || !value->is_number()) return outcome;
                stack[top - 1] = value->as_number();
                break;
            }
            case Op::Compare: {
                const double b = stack[--top];
                stack[top - 1] = *compare_numbers(step.binary, stack[top - 1], b) ? 1.0 : 0.0;
                break;
            }
            case Op::JumpIfFalse:
                if (stack[--top] == 0.0) pc = step.target;
                break;
            case Op::Jump:
                pc = step.target;
                break;
            case Op::GiveUp:
                return outcome;
            case Op::SumStart:
                stack[top++] = 0.0;
                break;
            case Op::SumCells: {
                const std::uint32_t r0 = moved(step.first.row, step.first.row_absolute, shift.rows);
                const std::uint32_t r1 = moved(step.last.row, step.last.row_absolute, shift.rows);
                const std::uint32_t c0 =
                    moved(step.first.column, step.first.column_absolute, shift.columns);
                const std::uint32_t c1 =
                    moved(step.last.column, step.last.column_absolute, shift.columns);
                double sum = stack[top - 1];
                for (std::uint32_t row = std::min(r0, r1); row <= std::max(r0, r1); ++row) {
                    for (std::uint32_t column = std::min(c0, c1); column <= std::max(c0, c1);
                         ++column) {
                        auto number = read(row, column, step.exact);
                        if (!number) return outcome;
                        sum = *number + sum;
                    }
                }
                stack[top - 1] = sum;
                break;
            }
            case Op::SumEnd:
                if (!std::isfinite(stack[top - 1])) return outcome;  // #NUM!
                break;
        }
    }
    outcome.done = true;
    outcome.value = stack[0];
    return outcome;
}

std::uint64_t shape_program_answers() noexcept {
    return program_answers.load(std::memory_order_relaxed);
}

ShapePrograms::~ShapePrograms() {
    if (answers_ != 0) program_answers.fetch_add(answers_, std::memory_order_relaxed);
}

ShapePrograms::ShapePrograms(const EvaluationContext& context) : context_(context) {
    // A run that discovers its inputs reads each cell whole, recording what it misses.
    enabled_ = shape_programs_used() && context.discovered_inputs == nullptr;
}

ShapePrograms::Entry* ShapePrograms::find(const FormulaShape& shape, const CellKey& cell) {
    if (cell.row == shape.origin_row() && cell.column == shape.origin_column()) return nullptr;
    Entry* entry = nullptr;
    for (const Recent& recent : recent_) {
        if (recent.shape == &shape) {
            entry = recent.entry;
            break;
        }
    }
    if (entry == nullptr) {
        auto [found, made] = programs_.try_emplace(&shape);
        if (made) found->second.program = ShapeProgram::compile(context_, shape);
        entry = &found->second;
        recent_[next_recent_] = {&shape, entry};
        next_recent_ = (next_recent_ + 1) % recent_.size();
    }
    return entry->program ? entry : nullptr;
}

}  // namespace gridmint::calculation::eval::orchestration
