#pragma once

// The JSON request types of the contract: the edit batches (version 1 and 2) with their
// changes and cell values, the options, targets and limits of a targeted calculation, and
// the cursor of a preview page. Each `from_json` decodes one whole text into its record or
// fails with one line of text: the decoder's message, then " at line L column C". The
// decoders judge form only (JSON types, ranges, missing, repeated or foreign keys, text
// after the value); what the values mean is judged when they are converted and applied.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calculation/arithmetic_semantics.hpp"
#include "calculation/options.hpp"
#include "interop/contract.hpp"

namespace gridmint::interop {

// A decoding failure: the full one-line text, position included.
using DecodeFailure = std::string;

// The value a `set_value` change writes: the cases of a cell value (an error case holds an
// error literal such as "#N/A", recognised on conversion). Variant order: blank, number,
// text, logical, error.
struct WritableCellValueDto {
    using Blank = CellValueDto::Blank;
    using Number = CellValueDto::Number;
    using Text = CellValueDto::Text;
    using Logical = CellValueDto::Logical;
    using Error = CellValueDto::Error;
    std::variant<Blank, Number, Text, Logical, Error> value;

    friend bool operator==(const WritableCellValueDto&, const WritableCellValueDto&) = default;
};

// One workbook change; the variant index is the change's index in the contract.
struct WorkbookChangeDto {
    struct SetValue {
        std::string sheet;
        std::string address;
        WritableCellValueDto value;
        friend bool operator==(const SetValue&, const SetValue&) = default;
    };
    struct SetFormula {
        std::string sheet;
        std::string address;
        std::string formula;
        std::optional<std::string> dynamic_range;
        friend bool operator==(const SetFormula&, const SetFormula&) = default;
    };
    struct ClearCell {
        std::string sheet;
        std::string address;
        friend bool operator==(const ClearCell&, const ClearCell&) = default;
    };
    struct SetNumberFormat {
        std::string sheet;
        std::string address;
        std::uint32_t id = 0;
        std::optional<std::string> code;
        std::string format_kind;
        friend bool operator==(const SetNumberFormat&, const SetNumberFormat&) = default;
    };
    struct AddSheet {
        std::string name;
        friend bool operator==(const AddSheet&, const AddSheet&) = default;
    };
    struct RenameSheet {
        std::string sheet;
        std::string new_name;
        friend bool operator==(const RenameSheet&, const RenameSheet&) = default;
    };
    struct SetSheetVisibility {
        std::string sheet;
        std::string visibility;
        friend bool operator==(const SetSheetVisibility&, const SetSheetVisibility&) = default;
    };
    struct SetDefinedName {
        std::string name;
        std::optional<std::string> scope_sheet;
        std::string formula;
        bool hidden = false;
        friend bool operator==(const SetDefinedName&, const SetDefinedName&) = default;
    };
    struct RemoveDefinedName {
        std::string name;
        std::optional<std::string> scope_sheet;
        friend bool operator==(const RemoveDefinedName&, const RemoveDefinedName&) = default;
    };
    struct SetDateSystem {
        std::string date_system;
        friend bool operator==(const SetDateSystem&, const SetDateSystem&) = default;
    };
    struct SetCalculationHints {
        std::optional<std::string> mode;
        std::optional<std::uint32_t> calculation_id;
        std::optional<bool> full_calculation_on_load;
        std::optional<bool> force_full_calculation;
        std::optional<bool> iterative_calculation;
        friend bool operator==(const SetCalculationHints&, const SetCalculationHints&) = default;
    };
    std::variant<SetValue, SetFormula, ClearCell, SetNumberFormat, AddSheet, RenameSheet,
                 SetSheetVisibility, SetDefinedName, RemoveDefinedName, SetDateSystem,
                 SetCalculationHints>
        change;

    friend bool operator==(const WorkbookChangeDto&, const WorkbookChangeDto&) = default;
};

struct TableChangeV2Dto {
    struct RenameTable {
        std::uint32_t table_id = 0;
        std::string new_display_name;
        friend bool operator==(const RenameTable&, const RenameTable&) = default;
    };
    struct RenameTableColumn {
        std::uint32_t table_id = 0;
        std::uint32_t column_id = 0;
        std::string new_name;
        friend bool operator==(const RenameTableColumn&, const RenameTableColumn&) = default;
    };
    struct ResizeTableRows {
        std::uint32_t table_id = 0;
        std::uint32_t first_data_row = 0;
        std::uint32_t last_data_row = 0;
        friend bool operator==(const ResizeTableRows&, const ResizeTableRows&) = default;
    };
    std::variant<RenameTable, RenameTableColumn, ResizeTableRows> change;

    friend bool operator==(const TableChangeV2Dto&, const TableChangeV2Dto&) = default;
};

// An item of a version 2 batch: a workbook change or a table change, found by shape.
struct WorkbookChangeV2Dto {
    std::variant<WorkbookChangeDto, TableChangeV2Dto> change;
    friend bool operator==(const WorkbookChangeV2Dto&, const WorkbookChangeV2Dto&) = default;
};

struct EditBatchDto {
    std::vector<WorkbookChangeDto> changes;
    static std::expected<EditBatchDto, DecodeFailure> from_json(std::string_view text);
};

struct EditBatchV2Dto {
    std::vector<WorkbookChangeV2Dto> changes;
    static std::expected<EditBatchV2Dto, DecodeFailure> from_json(std::string_view text);
};

struct CalculationOptionsDto {
    std::optional<double> today_serial;
    std::optional<double> now_serial;
    calculation::ArithmeticSemantics arithmetic_semantics =
        calculation::ArithmeticSemantics::ExcelNearZero;
    calculation::FinancialSolverSemantics financial_solver_semantics =
        calculation::FinancialSolverSemantics::ExcelIterationBudget;
    std::optional<std::uint64_t> random_seed;
    friend bool operator==(const CalculationOptionsDto&, const CalculationOptionsDto&) = default;
};

struct CalculationTargetDto {
    std::string sheet;
    std::string start;
    std::optional<std::string> end;  // absent: the single cell `start`
    friend bool operator==(const CalculationTargetDto&, const CalculationTargetDto&) = default;
};

struct TargetCalculationLimitsDto {
    std::uint32_t max_targets = 1024;
    std::uint32_t max_result_cells = 10000;
    std::uint32_t max_evaluated_cells = 100000;
    friend bool operator==(const TargetCalculationLimitsDto&,
                           const TargetCalculationLimitsDto&) = default;
};

struct TargetCalculationRequestDto {
    std::vector<CalculationTargetDto> targets;
    CalculationOptionsDto options;
    TargetCalculationLimitsDto limits;
    static std::expected<TargetCalculationRequestDto, DecodeFailure> from_json(
        std::string_view text);
};

struct PreviewCursorDto {
    std::uint64_t preview_id = 0;
    std::string token;
    static std::expected<PreviewCursorDto, DecodeFailure> from_json(std::string_view text);
    friend bool operator==(const PreviewCursorDto&, const PreviewCursorDto&) = default;
};

}  // namespace gridmint::interop
