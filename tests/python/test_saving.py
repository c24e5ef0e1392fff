import os

import pytest

from gridmint import GridMintError, Workbook


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_a_refused_save_names_the_first_unavailable_cells():
    wb = Workbook.create()
    wb.add_sheet("Other")
    wb.set_formula("Other", "B2", "=B2+1")  # sheets in id order, so these come last
    for row in range(1, 23):
        wb.set_formula("Sheet1", f"C{row}", "=NOW()")
    wb.set_formula("Sheet1", "A5", "=A5")
    wb.calculate()
    refused = error_of(wb.to_bytes)
    assert (refused.code, str(refused)) == (
        "xlsx.write.incomplete_calculation",
        "calculation is incomplete under the selected write policy: "
        "one or more materialized cells do not have a current calculation value")
    assert refused.details["unavailable_cell_count"] == 24
    named = refused.details["unavailable_cells"]
    assert named[:3] == [
        {"sheet": "Sheet1", "address": "C1", "reason": "calculation.volatile_input_missing"},
        {"sheet": "Sheet1", "address": "C2", "reason": "calculation.volatile_input_missing"},
        {"sheet": "Sheet1", "address": "C3", "reason": "calculation.volatile_input_missing"},
    ]
    assert {"sheet": "Sheet1", "address": "A5", "reason": "calculation.circular_reference"} in named
    assert len(named) == 20 and all(cell["sheet"] == "Sheet1" for cell in named)
    # A complete calculation, or a save that drops what is missing, is not refused.
    assert wb.to_bytes(invalidate_unavailable=True)[:2] == b"PK"


def test_file_failures_name_the_path_and_the_system_error(tmp_path):
    missing = tmp_path / "missing.xlsx"
    failed = error_of(Workbook.open_path, missing)
    assert (failed.code, str(failed)) == ("xlsx.io", "failed to read XLSX input")
    assert failed.details == {"source_code": "xlsx.io", "source_id": None, "detail": None,
                              "path": str(missing), "os_error": os.strerror(2)}
    folder = tmp_path / "folder.xlsx"
    folder.mkdir()
    not_a_file = error_of(Workbook.open_path, folder)
    assert (not_a_file.details["detail"], not_a_file.details["path"]) == ("input is not a regular file", str(folder))

    wb = Workbook.create()
    wb.calculate()
    into_nothing = tmp_path / "no" / "book.xlsx"
    failed = error_of(wb.save, into_nothing)
    assert (failed.code, str(failed)) == ("xlsx.write.io", "failed to write XLSX output")
    assert (failed.details["path"], failed.details["os_error"]) == (str(into_nothing), os.strerror(2))
    wb.save(tmp_path / "book.xlsx")
    taken = error_of(wb.save, tmp_path / "book.xlsx")
    assert (taken.code, taken.details["path"]) == ("xlsx.write.destination_exists", str(tmp_path / "book.xlsx"))
    assert "os_error" not in taken.details
    # to_bytes touches no file and names none.
    assert "path" not in error_of(Workbook.from_bytes, b"not a zip").details


def test_a_missing_sheet_is_named():
    wb = Workbook.create()
    calls = [
        lambda: wb.read_range("Nowhere", "A1", "A1"),
        lambda: wb.set_number("Nowhere", "A1", 1),
        lambda: wb.inspect_defined_name("Total", current_sheet="Nowhere"),
    ]
    for call in calls:
        missing = error_of(call)
        assert (missing.code, str(missing), missing.details["detail"]) == (
            "interop.sheet.not_found", "workbook does not contain the requested sheet", "Nowhere")
