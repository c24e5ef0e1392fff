import io
import os
import zipfile

import pytest

from gridmint import GridMintError, Workbook
from packages import DYNAMIC_ARRAY_METADATA, MAIN, RELATIONSHIPS, one_sheet_package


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


def spilling_package(formula, cached):
    cells = "".join(f'<c r="{column}1"><v>{value}</v></c>' for column, value in zip("DEF", cached[1:]))
    return one_sheet_package(
        f'<row r="1"><c r="A1"><v>2</v></c><c r="C1" cm="1"><f t="array" ref="C1:{"CDEF"[len(cached) - 1]}1">'
        f'{formula}</f><v>{cached[0]}</v></c>{cells}</row>', **DYNAMIC_ARRAY_METADATA)


def values_of(wb, key):
    return [cell[key] and (cell[key].get("value") if key == "calculated" else cell[key])
            for cell in wb.read_range("Sheet1", "C1", "F1")["cells"]]


def saved_values(data):
    return values_of(Workbook.from_bytes(data), "source_value")


# A spill's members are written with the values the calculation gave them, whether an
# edit keeps the spill's size or changes it (the spill then fails and the cells beside it
# are written as the workbook holds them), patched into the package or written fresh.
@pytest.mark.parametrize("formula, cached, edit", [
    ("A1*{1,2}", [2, 4], 5),           # keeps its size
    ("A1*{1,2}", [7, 99], None),       # stale cached values, no edit
    ("SEQUENCE(1,A1)", [1, 2], 3),     # grows
    ("SEQUENCE(1,A1)", [1, 2], 1),     # shrinks
])
def test_spilled_values_are_saved_as_calculated(tmp_path, formula, cached, edit):
    opened = Workbook.from_bytes(spilling_package(formula, cached))
    made = Workbook.create()
    made.set_number("Sheet1", "A1", 2)
    made.set_formula("Sheet1", "C1", "=" + formula, dynamic_range=f"C1:{'CDEF'[len(cached) - 1]}1")
    for wb in (opened, made):
        wb.calculate()
        if edit is not None:
            wb.set_number("Sheet1", "A1", edit)
            wb.calculate()
        held = values_of(wb, "source_value")
        expected = [value or kept for value, kept in zip(values_of(wb, "calculated"), held)]
        assert saved_values(wb.to_bytes()) == expected
        wb.save(tmp_path / "book.xlsx", replace_existing=True)
        assert saved_values((tmp_path / "book.xlsx").read_bytes()) == expected


SHARED_STRINGS = {
    "types": '<Override PartName="/xl/sharedStrings.xml" '
             'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>',
    "relationships": f'<Relationship Id="rIdStrings" Type="{RELATIONSHIPS}/sharedStrings" '
                     'Target="sharedStrings.xml"/>',
}


def with_shared_strings(sheet_data, *texts):
    items = "".join(f"<si><t>{text}</t></si>" for text in texts)
    return one_sheet_package(sheet_data, **SHARED_STRINGS,
                             parts={"xl/sharedStrings.xml": f'<sst xmlns="{MAIN}">{items}</sst>'})


UNWRITABLE = [chr(code) for code in range(1, 0x20) if code not in (9, 10, 13)] + ["\ufffe", "\uffff"]


def escaped(text):
    """`text` as the file format holds it: each character XML cannot hold, and the
    underscore that starts a literal `_xHHHH_`, as `_xHHHH_`."""
    text = text.replace("_x0041_", "_x005F_x0041_")
    return "".join(f"_x{ord(char):04X}_" if char in UNWRITABLE else char for char in text)


def cell_texts(wb, *addresses):
    cells = [wb.read_range("Sheet1", address, address)["cells"][0] for address in addresses]
    return [cell["source_value"].get("value") for cell in cells]


# Every character XML 1.0 cannot hold is written in its escape form by each writer: the
# fresh package, the patch of an edited cell and the patch of a formula's new result. Our
# reader gives the character back; openpyxl, which keeps the escapes, reads the package.
@pytest.mark.parametrize("char", UNWRITABLE, ids=lambda char: f"U+{ord(char):04X}")
def test_characters_xml_cannot_hold_are_saved_escaped(tmp_path, char):
    openpyxl = pytest.importorskip("openpyxl")
    text = f"a{char}_x0041_b"
    made = Workbook.create()
    made.set_text("Sheet1", "A1", text)
    made.set_formula("Sheet1", "B1", "=A1")
    # The package holds the text escaped in a shared string and an inline string; the
    # formula's cached result is stale until calculated.
    opened = with_shared_strings(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="str"><f>A1</f><v>old</v></c>'
        f'<c r="C1" t="inlineStr"><is><t>{escaped(text)}</t></is></c></row>', escaped(text))
    edited = Workbook.from_bytes(opened)
    edited.set_text("Sheet1", "C1", text)
    saves = {"fresh": made, "edited": edited, "recalculated": Workbook.from_bytes(opened)}
    for name, wb in saves.items():
        assert cell_texts(wb, "A1")[0] == text
        wb.calculate()
        path = tmp_path / f"{name}.xlsx"
        wb.save(path)
        reopened = Workbook.from_bytes(path.read_bytes())
        assert cell_texts(reopened, "A1", "B1") == [text, text], name
        # openpyxl keeps the escapes (but for that of the underscore in shared strings).
        other = openpyxl.load_workbook(path, data_only=True)["Sheet1"]
        assert [cell.value.startswith(escaped(text)[:8]) for cell in other[1][:2]] == [True, True], name
    assert cell_texts(Workbook.from_bytes((tmp_path / "edited.xlsx").read_bytes()), "C1") == [text]


# The desktop program's own escapes read as the characters they stand for, and saving
# writes the same bytes back, whether the part is copied, patched or written fresh.
def test_escaped_texts_of_other_writers_round_trip(tmp_path):
    sheet_data = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
                  '<c r="C1" t="inlineStr"><is><t>_x0001_</t></is></c>'
                  '<c r="D1" t="str"><f>B1</f><v>_x005F_x0041_</v></c>'
                  '<c r="E1" t="str"><f>A1&amp;"_x0007_"</f><v>x</v></c></row>')
    source = with_shared_strings(sheet_data, "_x0001_", "_x005F_x0041_")
    wb = Workbook.from_bytes(source)
    assert cell_texts(wb, "A1", "B1", "C1", "D1") == ["\x01", "_x0041_", "\x01", "_x0041_"]
    wb.calculate()
    # A formula's text is not a cell value: its string constant keeps the escape as text.
    assert [cell["calculated"]["value"]["value"] for cell in wb.read_range("Sheet1", "D1", "E1")["cells"]] == [
        "_x0041_", "\x01_x0007_"]
    saved = zipfile.ZipFile(io.BytesIO(wb.to_bytes()))
    original = zipfile.ZipFile(io.BytesIO(source))
    assert saved.read("xl/sharedStrings.xml") == original.read("xl/sharedStrings.xml")
    sheet = saved.read("xl/worksheets/sheet1.xml").decode()
    assert '<is><t>_x0001_</t></is>' in sheet and '<v>_x005F_x0041_</v>' in sheet
    assert '<v>_x0001__x005F_x0007_</v>' in sheet

    made = Workbook.create()
    for address, text in zip("ABC", ["\x01", "_x0041_", "_x005F_"]):
        made.set_text("Sheet1", f"{address}1", text)
    made.calculate()
    fresh = zipfile.ZipFile(io.BytesIO(made.to_bytes())).read("xl/worksheets/sheet1.xml").decode()
    for written in ("<t>_x0001_</t>", "<t>_x005F_x0041_</t>", "<t>_x005F_x005F_</t>"):
        assert written in fresh
    assert cell_texts(Workbook.from_bytes(made.to_bytes()), "A1", "B1", "C1") == ["\x01", "_x0041_", "_x005F_"]


def sheet_xml(data):
    return zipfile.ZipFile(io.BytesIO(data)).read("xl/worksheets/sheet1.xml").decode()


def formulas_of(data, rows):
    return [cell["formula"] for cell in Workbook.from_bytes(data).read_range("Sheet1", "B1", f"C{rows}")["cells"]]


# A column of formulas filled down is saved as one shared formula by every writer, and reads
# back as the same formulas; a column of formulas of no common shape stays as it was.
def test_filled_down_formulas_are_saved_as_shared_formulas():
    rows = 40
    plain = "".join(f'<row r="{row}"><c r="A{row}"><v>{row}</v></c>'
                    f'<c r="B{row}"><f>IF(A{row}&gt;3,SUM($A$1:A{row}),A{row}*2)</f><v>0</v></c>'
                    f'<c r="C{row}"><f>{row}</f><v>0</v></c></row>' for row in range(1, rows + 1))
    source = one_sheet_package(plain)
    opened = Workbook.from_bytes(source)
    expected = formulas_of(source, rows)
    assert expected[:2] == ["=IF(A1>3,SUM($A$1:A1),A1*2)", "=1"]
    edited = Workbook.from_bytes(source)
    edited.set_number("Sheet1", "A1", 5)
    made = Workbook.create()
    for row in range(1, rows + 1):
        made.set_number("Sheet1", f"A{row}", row)
        made.set_formula("Sheet1", f"B{row}", f"=IF(A{row}>3,SUM($A$1:A{row}),A{row}*2)")
        made.set_formula("Sheet1", f"C{row}", f"={row}")
    for wb in (opened, edited, made):
        wb.calculate()
        saved = wb.to_bytes()
        sheet = sheet_xml(saved)
        assert f'<f t="shared" si="0" ref="B1:B{rows}">IF(A1&gt;3,SUM($A$1:A1),A1*2)</f>' in sheet
        assert sheet.count('<f t="shared" si="0"/>') == rows - 1
        assert "<f>40</f>" in sheet and len(sheet) < len(sheet_xml(source))
        assert formulas_of(saved, rows) == expected


# New groups are numbered after those the sheet already has; an edit that breaks a run in
# the middle leaves two runs; what was saved shared saves again as it reads.
def test_shared_formula_runs_beside_existing_groups_and_broken_by_edits():
    rows = 30
    def cells(row):
        d = (f'<f t="shared" si="0" ref="D1:D{rows}">A1*A1+1</f>' if row == 1 else '<f t="shared" si="0"/>')
        return (f'<row r="{row}"><c r="A{row}"><v>{row}</v></c>'
                f'<c r="B{row}"><f>ROUND(A{row}/7,2)+MAX(A{row},3)</f><v>0</v></c>'
                f'<c r="D{row}">{d}<v>0</v></c></row>')
    source = one_sheet_package("".join(cells(row) for row in range(1, rows + 1)))
    wb = Workbook.from_bytes(source)
    wb.set_formula("Sheet1", "B12", "=1")
    wb.calculate()
    saved = wb.to_bytes()
    sheet = sheet_xml(saved)
    assert '<f t="shared" si="1" ref="B1:B11">ROUND(A1/7,2)+MAX(A1,3)</f>' in sheet
    assert '<f t="shared" si="2" ref="B13:B30">ROUND(A13/7,2)+MAX(A13,3)</f>' in sheet
    assert f'<f t="shared" si="0" ref="D1:D{rows}">A1*A1+1</f>' in sheet
    expected = [f"=ROUND(A{row}/7,2)+MAX(A{row},3)" if row != 12 else "=1" for row in range(1, rows + 1)]
    resaved = Workbook.from_bytes(saved)
    resaved.set_number("Sheet1", "A2", 9)
    resaved.calculate()
    resaved = resaved.to_bytes()
    assert '<f t="shared" si="2" ref="B13:B30">' in sheet_xml(resaved)
    for data in (saved, resaved):
        again = Workbook.from_bytes(data)
        cells_back = again.read_range("Sheet1", "B1", f"D{rows}")["cells"]
        assert [cell["formula"] for cell in cells_back if cell["address"].startswith("B")] == expected
        assert [cell["formula"] for cell in cells_back if cell["address"].startswith("D")] == [
            f"=A{row}*A{row}+1" for row in range(1, rows + 1)]
