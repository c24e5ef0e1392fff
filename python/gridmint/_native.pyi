"""The GridMint engine as the extension module gridmint._native."""

import os
from collections.abc import Mapping, Sequence
from types import TracebackType
from typing import Final, Unpack, final

from gridmint.types import (
    ArithmeticSemantics,
    CalculationReport,
    CalculationSummary,
    CalculationTarget,
    CellPythonValue,
    ChangesSince,
    DefinedNameInspection,
    EditReceipt,
    EditReceiptV2,
    ErrorDetails,
    ErrorKind,
    FinancialSolverSemantics,
    FunctionCatalog,
    FunctionUsage,
    PreviewChanges,
    PreviewCommit,
    PreviewCursor,
    PreviewOptions,
    PreviewPage,
    PreviewSection,
    ReadRangePage,
    RecalculationMode,
    TableChange,
    TargetCalculationResult,
    TargetOptions,
    WorkbookChange,
    WorkbookSummary,
    WritableValue,
    WriteReport,
)

__all__ = ["GridMintError", "Workbook", "function_catalog", "SCHEMA_VERSION"]

SCHEMA_VERSION: Final[int]

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class GridMintError(Exception):
    """A typed GridMint read, validation, state, calculation, or write error."""

    code: str
    kind: ErrorKind
    details: ErrorDetails

class GridMintPanic(Exception):
    """An internal failure of the GridMint engine (a programming error, not a typed error)."""

def function_catalog() -> FunctionCatalog:
    """Every callable function name of the engine, sorted by name."""

@final
class Workbook:
    """One workbook session: made by create(), open_path() or from_bytes(), never directly."""

    def calculate_targets(
        self, targets: Sequence[CalculationTarget], **options: Unpack[TargetOptions]
    ) -> TargetCalculationResult:
        """Calculates only what the target ranges need, without installing anything.

        Raises GridMintError ("interop.calculation.target.invalid_payload" for an unknown
        option, "calculation.target.*" for invalid or oversized targets).
        """
    @staticmethod
    def create() -> Workbook:
        """A new empty workbook with one sheet, "Sheet1"."""
    @staticmethod
    def open_path(path: _Path, *, read_limits: Mapping[str, int] | None = None) -> Workbook:
        """Opens an .xlsx or .xlsm package from a file; read_limits raises or lowers the
        reader's limits by key.

        Raises GridMintError of kind "read" ("xlsx.*") for a package it cannot read;
        TypeError or ValueError naming an unknown limit key or a value that is not a
        positive int.
        """
    @staticmethod
    def from_bytes(bytes: bytes | bytearray | memoryview, *, read_limits: Mapping[str, int] | None = None) -> Workbook:
        """Opens an .xlsx or .xlsm package held in memory (any object with the buffer
        protocol); read_limits raises or lowers the reader's limits by key.

        Raises GridMintError of kind "read" ("xlsx.*"); TypeError for an object without the
        buffer protocol, and TypeError or ValueError naming an unknown limit key or a value
        that is not a positive int.
        """
    @property
    def closed(self) -> bool: ...
    def close(self) -> None:
        """Ends the session (cancelling a running calculation); closing twice is harmless."""
    def __enter__(self) -> Workbook:
        """The workbook itself; raises GridMintError "interop.session.closed" once closed."""
    def __exit__(
        self,
        _exception_type: type[BaseException] | None,
        _exception: BaseException | None,
        _traceback: TracebackType | None,
    ) -> None:
        """Closes the workbook; an exception of the with block propagates."""
    def summary(self) -> WorkbookSummary:
        """The sheets with their used ranges and tables, the revision and the fingerprint."""
    def read_range(
        self, sheet: str, start: str, end: str, *, offset: int | None = None, limit: int | None = None
    ) -> ReadRangePage:
        """A page of the range's cells (1000 by default, at most 10000) with formulas,
        saved values and calculated results.

        Raises GridMintError ("interop.sheet.not_found", "validation.*" for an address,
        "interop.page.*" for the offset and limit).
        """
    def values(
        self, sheet: str, start: str | None = None, end: str | None = None, *, dates: bool = False
    ) -> list[list[CellPythonValue]]:
        """The rows of a range as plain Python values.

        Without start and end the range is the sheet's used range, as summary() gives it
        (the stored cells: what a formula spills past it needs a range; no rows when the
        sheet has none); with start alone, that one cell. Each cell is its calculated value where the
        current calculation has one, else the value it holds: float, str, bool, None for a
        blank, an error as its literal text ("#DIV/0!"). With dates=True a number under a
        date, time or date-time format comes back as datetime.date, datetime.time or
        datetime.datetime in the workbook's date system (a serial that names no calendar day
        stays a float; durations stay floats). Raises GridMintError
        ("interop.sheet.not_found", "validation.*" for an address,
        "interop.values.range_too_large" above 10,000,000 cells) and TypeError for end
        without start.
        """
    def inspect_defined_name(
        self, name: str, *, current_sheet: str | None = None
    ) -> DefinedNameInspection:
        """What a defined name refers to, as seen from current_sheet.

        Raises GridMintError ("interop.sheet.not_found", "defined_name.*").
        """
    def function_usage(self) -> FunctionUsage:
        """The functions the workbook's formulas call, with counts and sample cells."""
    def calculate(
        self,
        *,
        today_serial: float | None = None,
        now_serial: float | None = None,
        arithmetic_semantics: ArithmeticSemantics = "excel_near_zero",
        financial_solver_semantics: FinancialSolverSemantics = "excel_iteration_budget",
        random_seed: int | None = None,
    ) -> CalculationSummary:
        """Calculates every formula and installs the results.

        Raises GridMintError ("interop.calculation.*" for an option, "session.cancelled"
        when cancelled or superseded).
        """
    def recalculate(
        self,
        *,
        mode: RecalculationMode = "auto",
        today_serial: float | None = None,
        now_serial: float | None = None,
        arithmetic_semantics: ArithmeticSemantics = "excel_near_zero",
        financial_solver_semantics: FinancialSolverSemantics = "excel_iteration_budget",
        random_seed: int | None = None,
    ) -> CalculationReport:
        """Calculates what changed since the last calculation (or everything) and reports
        the changed cells.

        Raises GridMintError as calculate() does.
        """
    def apply_changes(
        self, expected_revision: int, changes: Sequence[WorkbookChange]
    ) -> EditReceipt:
        """Applies a batch of changes as one edit, refused unless the workbook is at
        expected_revision.

        Raises GridMintError ("interop.change.payload_invalid", "session.revision_mismatch",
        "session.edit_batch_limit_exceeded", "validation.*").
        """
    def apply_changes_v2(
        self, expected_revision: int, changes: Sequence[WorkbookChange | TableChange]
    ) -> EditReceiptV2:
        """apply_changes() with the table changes as well; the receipt lists changed tables.

        Raises GridMintError as apply_changes() does.
        """
    def preview_changes(
        self,
        expected_revision: int,
        changes: Sequence[WorkbookChange | TableChange],
        **options: Unpack[PreviewOptions],
    ) -> PreviewChanges:
        """Calculates what a batch would change without installing it, and publishes the
        preview (replacing an earlier one).

        Raises GridMintError as apply_changes() and calculate() do.
        """
    def preview_changes_page(
        self,
        preview_id: int,
        *,
        section: PreviewSection,
        cursor: PreviewCursor | None = None,
        limit: int | None = None,
    ) -> PreviewPage:
        """A page of one section of a published preview (100 items by default, at most
        1000).

        Raises GridMintError ("interop.preview.not_found", "interop.preview.section_invalid",
        "interop.preview.cursor_invalid").
        """
    def commit_preview(self, preview_id: int) -> PreviewCommit:
        """Installs a published preview's edit and calculation.

        Raises GridMintError ("interop.preview.not_found", "session.stale_result").
        """
    def discard_preview(self, preview_id: int) -> None:
        """Drops a published preview; raises GridMintError "interop.preview.not_found"."""
    def changes_since(self, cursor: int | None = None, *, limit: int | None = None) -> ChangesSince:
        """The calculation deltas after cursor, oldest first (100 at most).

        Raises GridMintError ("session.delta_cursor_*", "interop.page.limit_invalid").
        """
    def cancel_calculation(self) -> bool:
        """Cancels the running calculation; whether one was registered."""
    def calculation_active(self) -> bool:
        """Whether a calculation request is registered."""
    def set_blank(self, sheet: str, address: str) -> None:
        """Makes the cell blank (keeping its format).

        Raises GridMintError ("interop.sheet.not_found", "validation.*").
        """
    def set_number(self, sheet: str, address: str, value: float) -> None:
        """Writes a number; raises GridMintError ("interop.value.number_invalid" for a bool
        or a non-number, "interop.sheet.not_found", "validation.*")."""
    def set_text(self, sheet: str, address: str, value: str) -> None:
        """Writes a text; raises GridMintError ("interop.sheet.not_found", "validation.*")."""
    def set_logical(self, sheet: str, address: str, value: bool) -> None:
        """Writes TRUE or FALSE; raises GridMintError ("interop.sheet.not_found",
        "validation.*")."""
    def set_error(self, sheet: str, address: str, value: str) -> None:
        """Writes an error value given as its literal ("#N/A"); raises GridMintError
        ("interop.value.excel_error_invalid", "interop.sheet.not_found", "validation.*")."""
    def set_formula(
        self, sheet: str, address: str, formula: str, *, dynamic_range: str | None = None
    ) -> None:
        """Writes a formula (with its leading "="), a dynamic-array one when dynamic_range
        is given.

        Raises GridMintError ("validation.*", "interop.sheet.not_found").
        """
    def set_values(self, sheet: str, start: str, rows: Sequence[Sequence[WritableValue]]) -> None:
        """Writes a block of plain Python values from start on, row by row, as one edit.

        float and int are numbers, str texts, bool logicals and None blanks; a
        datetime.datetime, datetime.date or datetime.time is written as its serial in the
        workbook's date system (an aware datetime as its wall-clock time) with a date-time,
        date or time number format unless the cell has one of that kind. Each value is one
        operation of the edit limit, a date or time two when its format changes. Raises
        GridMintError ("interop.sheet.not_found", "validation.*" for an address or a cell off
        the sheet, "validation.non_finite_number", "interop.value.date_out_of_range",
        "session.edit_batch_empty", "session.edit_batch_limit_exceeded") and TypeError for a
        value of another type.
        """
    def clear_cell(self, sheet: str, address: str) -> bool:
        """Removes the cell; whether one was stored there.

        Raises GridMintError ("interop.sheet.not_found", "validation.*").
        """
    def add_sheet(self, name: str) -> int:
        """Adds a sheet at the end; its id.

        Raises GridMintError ("validation.*" for the name, "interop.change.invalid" for one
        in use).
        """
    def rename_sheet(self, current_name: str, new_name: str) -> None:
        """Renames a sheet, rewriting the formulas that name it.

        Raises GridMintError ("interop.sheet.not_found", "validation.*",
        "interop.change.invalid").
        """
    def to_bytes(self, *, invalidate_unavailable: bool = False) -> bytes:
        """The workbook as package bytes (the calculation must be current).

        Raises GridMintError ("interop.calculation.required", "xlsx.write.*").
        """
    def save(
        self, path: _Path, *, invalidate_unavailable: bool = False, replace_existing: bool = False
    ) -> WriteReport:
        """Writes the package to path through a temporary file (the calculation must be
        current).

        Raises GridMintError ("interop.calculation.required",
        "xlsx.write.destination_exists" unless replace_existing, "xlsx.write.*").
        """
