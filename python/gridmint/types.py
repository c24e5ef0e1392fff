"""The shapes of the dictionaries that GridMint takes and returns, as TypedDicts.

Every result of a `Workbook` method is a plain dictionary (or list) built by the engine; these
classes describe their keys and value types for a type checker, and may be used in
annotations:

    from gridmint.types import WorkbookSummary

    def sheet_names(summary: WorkbookSummary) -> list[str]:
        return [sheet["name"] for sheet in summary["sheets"]]

The change dictionaries (`WorkbookChange`, `TableChange`) are the object forms that
`apply_changes`, `apply_changes_v2` and `preview_changes` accept.
"""

import datetime
from typing import Literal, NotRequired, SupportsFloat, TypedDict, Union

# ---------------------------------------------------------------- plain values

#: A cell as `Workbook.values` gives it: a number, a text, a logical, None for a blank, an
#: error as its literal text ("#DIV/0!"), or with `dates=True` a date, time or date-time.
CellPythonValue = Union[float, str, bool, None, datetime.datetime, datetime.date, datetime.time]

#: A value `Workbook.set_values` writes: a number (anything that converts to float), a text, a
#: logical, None for a blank, or a date, time or date-time (as a serial with a date format).
WritableValue = Union[float, int, str, bool, None, datetime.date, datetime.time, SupportsFloat]

# ---------------------------------------------------------------- shared records


class Fingerprint(TypedDict):
    schema_version: int
    digest_hex: str


class CellRef(TypedDict):
    sheet_id: int
    sheet_name: str
    address: str


class BlankValue(TypedDict):
    kind: Literal["blank"]


class NumberValue(TypedDict):
    kind: Literal["number"]
    value: float


class TextValue(TypedDict):
    kind: Literal["text"]
    value: str


class LogicalValue(TypedDict):
    kind: Literal["logical"]
    value: bool


class ErrorValue(TypedDict):
    kind: Literal["error"]
    value: str


CellValue = Union[BlankValue, NumberValue, TextValue, LogicalValue, ErrorValue]


class CalculatedValue(TypedDict):
    kind: Literal["value"]
    value: CellValue


class Unavailable(TypedDict):
    code: str
    message: str
    detail: str | None


class UnavailableResult(TypedDict):
    kind: Literal["unavailable"]
    code: str
    message: str
    detail: str | None


CalculatedResult = Union[CalculatedValue, UnavailableResult]

Origin = Literal["direct_formula", "legacy_array", "dynamic_spill"]


class ChangedCell(TypedDict):
    cell: CellRef
    origin: Origin
    anchor: CellRef | None
    range: str | None
    result: CalculatedResult


class FormulaOrigin(TypedDict):
    kind: Origin
    anchor: CellRef | None
    range: str | None


RecalculationReason = Literal[
    "initial_calculation", "full_requested", "incremental_requested", "dirty_subset",
    "no_dirty_formulas", "topology_changed", "options_changed", "dynamic_topology",
    "dirty_set_covers_workbook",
]


class EditReceipt(TypedDict):
    schema_version: int
    base_revision: int
    result_revision: int
    applied_change_count: int
    changed_cells: list[CellRef]
    calculation_changed_cells: list[CellRef]
    created_sheet_ids: list[int]
    topology_changed: bool
    calculation_metadata_changed: bool


class EditReceiptV2(EditReceipt):
    changed_table_ids: list[int]


class CalculationReport(TypedDict):
    schema_version: int
    cursor: int
    base_revision: int
    result_revision: int
    mode: Literal["full", "incremental"]
    reason: RecalculationReason
    dirty_count: int
    evaluated_count: int
    parsed_formula_count: int
    changed_cells: list[ChangedCell]
    removed_materialized_cells: list[CellRef]


# ---------------------------------------------------------------- method results


class CellRead(TypedDict):
    address: str
    formula: str | None
    source_value: CellValue
    source_value_state: Literal["literal", "saved", "missing", "invalid"]
    calculated: CalculatedResult | None


class ReadRangePage(TypedDict):
    schema_version: int
    sheet: str
    start: str
    end: str
    total_cells: int
    offset: int
    next_offset: int | None
    cells: list[CellRead]


class TableColumnSummary(TypedDict):
    id: int
    name: str
    totals_row_function: str | None


class TableSummary(TypedDict):
    id: int
    name: str
    display_name: str
    range: str
    header_row_count: int
    totals_row_count: int
    columns: list[TableColumnSummary]


class SheetSummary(TypedDict):
    id: int
    name: str
    visibility: Literal["visible", "hidden", "very_hidden"]
    cell_count: int
    used_range: str | None
    merged_ranges: list[str]
    tables: list[TableSummary]


class OtherSheetSummary(TypedDict):
    name: str
    kind: Literal["chartsheet", "dialogsheet", "macrosheet"]
    visibility: Literal["visible", "hidden", "very_hidden"]


class WorkbookSummary(TypedDict):
    schema_version: int
    semantic_revision: int
    fingerprint: Fingerprint
    document_backed: bool
    document_kind: Literal["xlsx", "xlsm", "new_xlsx"]
    date_system: Literal["excel_1900", "excel_1904"]
    diagnostic_count: int
    sheets: list[SheetSummary]
    other_sheets: list[OtherSheetSummary]


class CalculationSummary(TypedDict):
    schema_version: int
    semantic_revision: int
    formula_count: int
    value_count: int
    unavailable_count: int
    materialized_cell_count: int


class ChangesSince(TypedDict):
    schema_version: int
    requested_cursor: int
    next_cursor: int | None
    deltas: list[CalculationReport]


class WriteReport(TypedDict):
    schema_version: int
    complete: bool
    policy: Literal["require_complete", "invalidate_unavailable"]
    materialized_count: int
    invalidated_cells: list[CellRef]
    changed_parts: list[str]
    removed_parts: list[str]
    diagnostic_count: int
    output_sha256: str


class FunctionUsageEntry(TypedDict):
    name: str
    supported: bool
    call_count: int
    formula_count: int
    sample_cells: list[CellRef]


class FunctionUsage(TypedDict):
    schema_version: int
    formula_count: int
    parsed_formula_count: int
    unparsed_formula_count: int
    entries: list[FunctionUsageEntry]


class FunctionCatalogEntry(TypedDict):
    name: str
    canonical_name: str
    alias: bool
    returns_array: bool
    official: bool


class FunctionCatalog(TypedDict):
    schema_version: int
    entries: list[FunctionCatalogEntry]


# ---------------------------------------------------------------- defined-name inspection


class SheetSpan(TypedDict):
    start_sheet_id: int
    start_sheet_name: str
    end_sheet_id: int
    end_sheet_name: str


class RectangularArea(TypedDict):
    kind: Literal["rectangular"]
    sheet_id: int
    sheet_name: str
    range: str


class ThreeDimensionalArea(TypedDict):
    kind: Literal["three_dimensional"]
    sheet_span: SheetSpan
    range: str


class RectangularName(TypedDict):
    schema_version: int
    kind: Literal["rectangular"]
    sheet_id: int
    sheet_name: str
    range: str


class ThreeDimensionalName(TypedDict):
    schema_version: int
    kind: Literal["three_dimensional"]
    sheet_span: SheetSpan
    range: str


class NonRectangularName(TypedDict):
    schema_version: int
    kind: Literal["non_rectangular"]
    areas: list[RectangularArea | ThreeDimensionalArea]


class DynamicFormulaName(TypedDict):
    schema_version: int
    kind: Literal["dynamic_formula"]
    dynamic_kind: Literal["offset", "indirect", "spill", "mixed"]
    formula: str


class ConstantName(TypedDict):
    schema_version: int
    kind: Literal["constant"]
    formula: str


class ExternalReferenceName(TypedDict):
    schema_version: int
    kind: Literal["external_reference"]
    locator: str | None
    workbook: str
    sheet: str | None
    sheet_end: str | None
    target_kind: Literal["reference", "defined_name", "structured_reference"]
    target_text: str


class InvalidName(TypedDict):
    schema_version: int
    kind: Literal["invalid"]
    reason: Literal["parse_error", "circular_reference", "unresolved_name", "invalid_reference"]
    detail: str | None


class UnsupportedName(TypedDict):
    schema_version: int
    kind: Literal["unsupported"]
    reason: Literal["non_reference_expression", "context_dependent", "unsupported_expression"]
    detail: str | None


class KindOnlyName(TypedDict):
    schema_version: int
    kind: Literal["empty_reference", "not_found"]


DefinedNameInspection = Union[
    RectangularName, ThreeDimensionalName, NonRectangularName, DynamicFormulaName, ConstantName,
    ExternalReferenceName, InvalidName, UnsupportedName, KindOnlyName,
]

# ---------------------------------------------------------------- the JSON reports

ArithmeticSemantics = Literal["excel_near_zero", "ieee_754"]
FinancialSolverSemantics = Literal["excel_iteration_budget", "extended_search"]
RecalculationMode = Literal["auto", "incremental", "full"]


class Provider(TypedDict):
    name: str
    version: str


class CalculationLimits(TypedDict):
    max_formula_tokens: int
    max_formula_source_bytes: int
    max_formula_ast_nodes: int
    max_formula_nesting_depth: int
    max_dependency_edges: int
    max_reference_areas: int
    max_array_cells: int
    max_text_bytes: int
    max_function_iterations: int
    max_let_bindings: int
    max_lambda_depth: int
    max_lambda_invocations: int


class CalculationOptionsEcho(TypedDict):
    today_serial: float | None
    now_serial: float | None
    arithmetic_semantics: ArithmeticSemantics
    financial_solver_semantics: FinancialSolverSemantics
    random_seed: int | None
    limits: CalculationLimits


# The receipt inside the JSON reports: always schema version 1, never changed_table_ids.
ReportEditReceipt = EditReceipt


class PreviewDetailCounts(TypedDict):
    affected: int
    evaluated: int
    preview_results: int
    preview_issues: int
    install_results: int


class PreviewReport(TypedDict):
    contract_version: int
    base_revision: int
    result_revision: int
    base_fingerprint: Fingerprint
    result_fingerprint: Fingerprint
    input_sha256: str | None
    calculator_provider: Provider
    calculation_options: CalculationOptionsEcho
    base_calculation_reused: bool
    base_execution_mode: Literal["full", "incremental"]
    base_decision_reason: RecalculationReason
    candidate_requested_mode: RecalculationMode
    candidate_execution_mode: Literal["full", "incremental"]
    candidate_decision_reason: RecalculationReason
    edit_receipt: ReportEditReceipt
    impact_coverage: Literal["exact", "conservative_full"]
    direct_affected_count: int
    transitive_affected_count: int
    conservative_affected_count: int
    base_evaluated_count: int
    candidate_evaluated_count: int
    parsed_formula_count: int
    function_iteration_count: int
    reference_cell_count: int
    preview_changed_count: int
    preview_removed_count: int
    introduced_issue_count: int
    resolved_issue_count: int
    changed_issue_count: int
    install_delta_count: int
    installed_calculation_revision: int | None
    installed_calculation_fingerprint: Fingerprint | None
    installed_calculation_options: CalculationOptionsEcho | None
    install_delta_basis_differs_from_preview_base: bool
    install_delta_basis_reasons: list[
        Literal["no_installed_calculation", "prior_pending_edits", "calculation_options_changed",
                "installed_calculation_identity_mismatch"]
    ]
    detail_counts: PreviewDetailCounts


class PreviewChanges(TypedDict):
    schema_version: int
    preview_id: int
    report: PreviewReport


class PreviewCursor(TypedDict):
    preview_id: int
    token: str


class AffectedItem(TypedDict):
    kind: Literal["affected"]
    cell: CellRef
    cause: Literal["direct", "transitive", "conservative"]


class EvaluatedItem(TypedDict):
    kind: Literal["evaluated"]
    cell: CellRef


class PreviewResultItem(TypedDict):
    kind: Literal["preview_result"]
    cell: CellRef
    previous_origin: FormulaOrigin | None
    previous_result: CalculatedResult | None
    result_origin: FormulaOrigin | None
    result: CalculatedResult | None


class PreviewIssueItem(TypedDict):
    kind: Literal["preview_issue"]
    cell: CellRef
    change_kind: Literal["introduced", "resolved", "changed"]
    previous: Unavailable | None
    current: Unavailable | None


class InstallResultItem(TypedDict):
    kind: Literal["install_result"]
    cell: CellRef
    origin: FormulaOrigin | None
    result: CalculatedResult | None


PreviewDetailItem = Union[
    AffectedItem, EvaluatedItem, PreviewResultItem, PreviewIssueItem, InstallResultItem,
]

PreviewSection = Literal[
    "affected", "evaluated", "preview_results", "preview_issues", "install_results",
]


class PreviewPage(TypedDict):
    schema_version: int
    preview_id: int
    section: PreviewSection
    items: list[PreviewDetailItem]
    next_cursor: PreviewCursor | None
    total_count: int


class PreviewCommit(TypedDict):
    schema_version: int
    edit: ReportEditReceipt
    calculation_delta: CalculationReport
    base_fingerprint: Fingerprint
    result_fingerprint: Fingerprint


class TargetLimits(TypedDict):
    max_targets: int
    max_result_cells: int
    max_evaluated_cells: int


class TargetCell(TypedDict):
    cell: CellRef
    result: CalculatedResult


class TargetCalculationResult(TypedDict):
    schema_version: int
    scope: Literal["targets"]
    semantic_revision: int
    source_fingerprint: Fingerprint
    input_sha256: str | None
    calculator_provider: Provider
    calculation_options: CalculationOptionsEcho
    limits: TargetLimits
    cells: list[TargetCell]
    evaluated_count: int
    parsed_formula_count: int
    reused_count: int


# ---------------------------------------------------------------- requests


class CalculationTarget(TypedDict):
    sheet: str
    start: str
    end: NotRequired[str | None]


class TargetLimitsRequest(TypedDict, total=False):
    max_targets: int
    max_result_cells: int
    max_evaluated_cells: int


class TargetOptions(TypedDict, total=False):
    """The keyword options of `Workbook.calculate_targets`."""

    today_serial: float | None
    now_serial: float | None
    arithmetic_semantics: ArithmeticSemantics
    financial_solver_semantics: FinancialSolverSemantics
    random_seed: int | None
    limits: TargetLimitsRequest | None


class PreviewOptions(TypedDict, total=False):
    """The keyword options of `Workbook.preview_changes`."""

    mode: RecalculationMode
    today_serial: float | None
    now_serial: float | None
    arithmetic_semantics: ArithmeticSemantics
    financial_solver_semantics: FinancialSolverSemantics
    random_seed: int | None


# The values a set_value change writes.
class WritableBlank(TypedDict):
    kind: Literal["blank"]


class WritableNumber(TypedDict):
    kind: Literal["number"]
    value: float


class WritableText(TypedDict):
    kind: Literal["text"]
    value: str


class WritableLogical(TypedDict):
    kind: Literal["logical"]
    value: bool


class WritableError(TypedDict):
    kind: Literal["error"]
    value: str


WritableCellValue = Union[WritableBlank, WritableNumber, WritableText, WritableLogical,
                          WritableError]


class SetValueChange(TypedDict):
    kind: Literal["set_value"]
    sheet: str
    address: str
    value: WritableCellValue


class SetFormulaChange(TypedDict):
    kind: Literal["set_formula"]
    sheet: str
    address: str
    formula: str
    dynamic_range: NotRequired[str | None]


class ClearCellChange(TypedDict):
    kind: Literal["clear_cell"]
    sheet: str
    address: str


class SetNumberFormatChange(TypedDict):
    kind: Literal["set_number_format"]
    sheet: str
    address: str
    id: int
    code: NotRequired[str | None]
    format_kind: Literal["general", "number", "date", "time", "date_time", "duration"]


class AddSheetChange(TypedDict):
    kind: Literal["add_sheet"]
    name: str


class RenameSheetChange(TypedDict):
    kind: Literal["rename_sheet"]
    sheet: str
    new_name: str


class SetSheetVisibilityChange(TypedDict):
    kind: Literal["set_sheet_visibility"]
    sheet: str
    visibility: Literal["visible", "hidden", "very_hidden"]


class SetDefinedNameChange(TypedDict):
    kind: Literal["set_defined_name"]
    name: str
    scope_sheet: NotRequired[str | None]
    formula: str
    hidden: bool


class RemoveDefinedNameChange(TypedDict):
    kind: Literal["remove_defined_name"]
    name: str
    scope_sheet: NotRequired[str | None]


class SetDateSystemChange(TypedDict):
    kind: Literal["set_date_system"]
    date_system: Literal["excel_1900", "excel_1904"]


class SetCalculationHintsChange(TypedDict):
    kind: Literal["set_calculation_hints"]
    mode: NotRequired[Literal["automatic", "automatic_except_data_tables", "manual"] | None]
    calculation_id: NotRequired[int | None]
    full_calculation_on_load: NotRequired[bool | None]
    force_full_calculation: NotRequired[bool | None]
    iterative_calculation: NotRequired[bool | None]


WorkbookChange = Union[
    SetValueChange, SetFormulaChange, ClearCellChange, SetNumberFormatChange, AddSheetChange,
    RenameSheetChange, SetSheetVisibilityChange, SetDefinedNameChange, RemoveDefinedNameChange,
    SetDateSystemChange, SetCalculationHintsChange,
]


class RenameTableChange(TypedDict):
    kind: Literal["rename_table"]
    table_id: int
    new_display_name: str


class RenameTableColumnChange(TypedDict):
    kind: Literal["rename_table_column"]
    table_id: int
    column_id: int
    new_name: str


class ResizeTableRowsChange(TypedDict):
    kind: Literal["resize_table_rows"]
    table_id: int
    first_data_row: int
    last_data_row: int


TableChange = Union[RenameTableChange, RenameTableColumnChange, ResizeTableRowsChange]

# ---------------------------------------------------------------- errors

ErrorKind = Literal["input", "validation", "read", "write", "state"]


class ErrorDetails(TypedDict):
    source_code: str | None
    source_id: str | None
    detail: str | None
