"""A program that calls every method of gridmint's API with the types the stubs declare.

test_typing.py checks it with mypy --strict (so a stub that drifts from what callers write
fails) and runs it (so the program is one that works).
"""

import datetime
import os
import tempfile

import gridmint
from gridmint import GridMintError, Workbook
from gridmint.types import (
    CalculationReport,
    CellPythonValue,
    EditReceipt,
    PreviewPage,
    TableChange,
    WorkbookChange,
    WritableValue,
)


def first_number(rows: list[list[CellPythonValue]]) -> float:
    value = rows[0][0]
    assert isinstance(value, float)
    return value


def exercise(folder: str) -> list[str]:
    seen: list[str] = [gridmint.__version__, str(gridmint.SCHEMA_VERSION)]
    catalog = gridmint.function_catalog()
    seen.append(catalog["entries"][0]["canonical_name"])

    with Workbook.create() as wb:
        assert not wb.closed
        block: list[list[WritableValue]] = [[1, 2.5, "x", True, None],
                                            [datetime.date(2024, 1, 31), datetime.time(6)]]
        wb.set_values("Sheet1", "A1", block)
        wb.set_number("Sheet1", "A3", 3)
        wb.set_text("Sheet1", "B3", "text")
        wb.set_logical("Sheet1", "C3", False)
        wb.set_error("Sheet1", "D3", "#N/A")
        wb.set_blank("Sheet1", "E3")
        wb.set_formula("Sheet1", "F1", "=A1*2")
        wb.set_formula("Sheet1", "G1", "=SEQUENCE(2)", dynamic_range="G1:G2")
        existed: bool = wb.clear_cell("Sheet1", "E3")
        sheet_id: int = wb.add_sheet("Extra")
        wb.rename_sheet("Extra", "More")
        seen.append(f"{existed} {sheet_id}")

        summary = wb.calculate(today_serial=45000.0, arithmetic_semantics="ieee_754")
        seen.append(str(summary["formula_count"]))
        report: CalculationReport = wb.recalculate(mode="full")
        for changed in report["changed_cells"]:
            result = changed["result"]
            if result["kind"] == "value":
                seen.append(result["value"]["kind"])
        first = wb.values("Sheet1", "A1", "B2", dates=True)
        seen.append(str(first_number(first)))

        revision = wb.summary()["semantic_revision"]
        changes: list[WorkbookChange] = [
            {"kind": "set_value", "sheet": "Sheet1", "address": "A4",
             "value": {"kind": "number", "value": 4.0}},
            {"kind": "set_number_format", "sheet": "Sheet1", "address": "A4", "id": 14,
             "format_kind": "date"},
            {"kind": "set_defined_name", "name": "Rate", "formula": "=Sheet1!$A$1", "hidden": False},
        ]
        receipt: EditReceipt = wb.apply_changes(revision, changes)
        table_changes: list[WorkbookChange | TableChange] = [{"kind": "add_sheet", "name": "Third"}]
        receipt_v2 = wb.apply_changes_v2(receipt["result_revision"], table_changes)
        seen.append(str(receipt_v2["changed_table_ids"]))

        inspected = wb.inspect_defined_name("Rate", current_sheet="Sheet1")
        if inspected["kind"] == "rectangular":
            seen.append(inspected["range"])
        usage = wb.function_usage()
        seen.extend(entry["name"] for entry in usage["entries"])

        wb.calculate()
        preview = wb.preview_changes(receipt_v2["result_revision"],
                                     [{"kind": "clear_cell", "sheet": "Sheet1", "address": "A1"}],
                                     mode="auto")
        preview_id = preview["preview_id"]
        page: PreviewPage = wb.preview_changes_page(preview_id, section="affected", limit=10)
        while page["next_cursor"] is not None:
            page = wb.preview_changes_page(preview_id, section="affected", cursor=page["next_cursor"])
        commit = wb.commit_preview(preview_id)
        seen.append(commit["result_fingerprint"]["digest_hex"][:8])
        second = wb.preview_changes(commit["edit"]["result_revision"],
                                    [{"kind": "add_sheet", "name": "Fourth"}])
        wb.discard_preview(second["preview_id"])

        targets = wb.calculate_targets([{"sheet": "Sheet1", "start": "F1", "end": "F1"}],
                                       limits={"max_targets": 4})
        seen.extend(cell["cell"]["address"] for cell in targets["cells"])
        feed = wb.changes_since(None, limit=5)
        seen.append(str(len(feed["deltas"])))
        page_of_cells = wb.read_range("Sheet1", "A1", "F2", offset=0, limit=100)
        seen.append(str(page_of_cells["total_cells"]))
        seen.append(f"{wb.cancel_calculation()} {wb.calculation_active()}")

        wb.calculate()
        package: bytes = wb.to_bytes(invalidate_unavailable=True)
        written = wb.save(os.path.join(folder, "typed.xlsx"), replace_existing=True)
        seen.append(written["output_sha256"][:8])

    reopened = Workbook.from_bytes(package)
    opened = Workbook.open_path(os.path.join(folder, "typed.xlsx"))
    try:
        opened.values("Nope")
    except GridMintError as error:
        seen.append(f"{error.code} {error.kind} {error.details['detail']}")
    for book in (reopened, opened):
        book.close()
    return seen


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as scratch:
        print(exercise(scratch))
