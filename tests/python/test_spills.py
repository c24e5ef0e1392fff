"""A dynamic-array formula's spill follows its result through edits, saves and reopens: the
saved file records the new extent (the anchor's ref, its dynamic-array metadata, the spilled
values) and other programs read it so."""

import csv
import re
import shutil
import subprocess
import zipfile

import pytest

from gridmint import Workbook
from packages import RELATIONSHIPS, one_sheet_package

METADATA_TYPES = ('<Override PartName="/xl/metadata.xml" '
                  'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml"/>')
METADATA_RELATIONSHIP = f'<Relationship Id="rId9" Type="{RELATIONSHIPS}/sheetMetadata" Target="metadata.xml"/>'
METADATA = (
    '<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
    '<metadataTypes count="1"><metadataType name="XLDAPR"/></metadataTypes>'
    '<futureMetadata name="XLDAPR" count="1"><bk><extLst><ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}">'
    '<xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/></ext></extLst></bk></futureMetadata>'
    '<cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>')


def dynamic_package(count, formula="_xlfn.SEQUENCE(A1)"):
    """A1 holds `count`; B1 spills `formula` (1 to A1) down column B, as the desktop program
    saves it (cm="1" on the anchor, its ref over the spill, the spilled values in the cells
    below); C1 sums B1:B10, D1 reads B4 and E1:E10 hold 1 to 10."""
    def row(n, cells):
        return f'<row r="{n}">{cells}<c r="E{n}"><v>{n}</v></c></row>'
    rows = [row(1, f'<c r="A1"><v>{count}</v></c>'
                   f'<c r="B1" cm="1"><f t="array" ref="B1:B{count}">{formula}</f><v>1</v></c>'
                   f'<c r="C1"><f>SUM(B1:B10)</f><v>{count * (count + 1) // 2}</v></c>'
                   f'<c r="D1"><f>B4</f><v>{4 if count >= 4 else 0}</v></c>')]
    rows += [row(n, f'<c r="B{n}"><v>{n}</v></c>' if n <= count else "") for n in range(2, 11)]
    return one_sheet_package("".join(rows), types=METADATA_TYPES, relationships=METADATA_RELATIONSHIP,
                             parts={"xl/metadata.xml": METADATA})


def value(wb, address, key="calculated"):
    cell = wb.read_range("Sheet1", address, address)["cells"][0]
    if key == "calculated":
        return None if cell["calculated"] is None else cell["calculated"]["value"].get("value")
    return cell["source_value"].get("value")


def column_b(wb, key="calculated"):
    return [value(wb, f"B{row}", key) for row in range(1, 7)]


# The spill of a read workbook grows and shrinks with A1; each state is saved through the
# package's own parts, reopened and calculated again, and openpyxl reads the same.
@pytest.mark.parametrize("count, expected", [
    (5, [1, 2, 3, 4, 5, None]),
    (2, [1, 2, None, None, None, None]),
])
def test_a_read_spill_is_saved_where_it_went(tmp_path, count, expected):
    with Workbook.from_bytes(dynamic_package(3)) as wb:
        wb.calculate()
        assert column_b(wb) == [1, 2, 3, None, None, None]
        wb.set_number("Sheet1", "A1", count)
        report = wb.recalculate()
        assert report["mode"] == "incremental"
        assert column_b(wb) == expected
        total = sum(v for v in expected if v)
        assert value(wb, "C1") == total
        path = tmp_path / "resized.xlsx"
        wb.save(path)
    with Workbook.open_path(path) as reopened:
        # The saved values stand before any calculation, and a calculation keeps them.
        assert column_b(reopened, "source_value") == expected
        reopened.calculate()
        assert column_b(reopened) == expected
        assert value(reopened, "C1") == total
        reopened.set_number("Sheet1", "A1", 4)
        reopened.recalculate()
        assert column_b(reopened) == [1, 2, 3, 4, None, None]
        assert value(reopened, "D1") == 4
    openpyxl = pytest.importorskip("openpyxl")
    formulas = openpyxl.load_workbook(path)["Sheet1"]
    values = openpyxl.load_workbook(path, data_only=True)["Sheet1"]
    assert formulas["B1"].value.ref == f"B1:B{count}"
    assert [values[f"B{row}"].value for row in range(1, 7)] == expected
    assert values["C1"].value == total


# A workbook built through the module: the formula entered as a dynamic array spills over
# its result and is saved as one in a new package.
def test_a_built_spill_is_saved_where_it_went(tmp_path):
    wb = Workbook.create()
    wb.set_number("Sheet1", "A1", 3)
    wb.set_formula("Sheet1", "B1", "=SEQUENCE(A1)", dynamic_range="B1")
    wb.set_formula("Sheet1", "C1", "=SUM(B1#)")
    wb.calculate()
    assert column_b(wb) == [1, 2, 3, None, None, None]
    wb.set_number("Sheet1", "A1", 4)
    wb.recalculate()
    assert column_b(wb) == [1, 2, 3, 4, None, None] and value(wb, "C1") == 10
    path = tmp_path / "built.xlsx"
    wb.save(path)
    with Workbook.open_path(path) as reopened:
        reopened.calculate()
        assert column_b(reopened) == [1, 2, 3, 4, None, None] and value(reopened, "C1") == 10
        reopened.set_number("Sheet1", "A1", 2)
        reopened.recalculate()
        assert column_b(reopened) == [1, 2, None, None, None, None] and value(reopened, "C1") == 3
    openpyxl = pytest.importorskip("openpyxl")
    formulas = openpyxl.load_workbook(path)["Sheet1"]
    assert formulas["B1"].value.ref == "B1:B4"
    values = openpyxl.load_workbook(path, data_only=True)["Sheet1"]
    assert [values[f"B{row}"].value for row in range(1, 6)] == [1, 2, 3, 4, None]


# A cross-check with another program, where it is installed: LibreOffice opens the saved
# file with the resized spill. (It calculates the file again on opening, and not every
# version knows SEQUENCE: the spill here is a reference of A1 rows.)
def test_libreoffice_reads_the_resized_spill(tmp_path):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    if soffice is None:
        pytest.skip("LibreOffice is not installed")
    with Workbook.from_bytes(dynamic_package(3, "OFFSET(E1,0,0,A1,1)")) as wb:
        wb.calculate()
        wb.set_number("Sheet1", "A1", 5)
        wb.recalculate()
        wb.save(tmp_path / "resized.xlsx")
    subprocess.run([soffice, "--headless", f"-env:UserInstallation=file://{tmp_path}/profile",
                    "--convert-to", "csv", "--outdir", str(tmp_path), str(tmp_path / "resized.xlsx")],
                   check=True, capture_output=True, timeout=300)
    with open(tmp_path / "resized.csv", newline="") as text:
        rows = list(csv.reader(text))
    assert [row[1] for row in rows[:5]] == ["1", "2", "3", "4", "5"]
    assert rows[0][2] == "15" and rows[0][3] == "4"


# A resize inside a preview: the preview's results hold the cells the spill gains, and its
# commit records the new extent as a calculation would.
def test_a_preview_resizes_a_spill_and_its_commit_records_it(tmp_path):
    with Workbook.create() as wb:
        wb.set_number("Sheet1", "A1", 3)
        wb.set_formula("Sheet1", "B1", "=SEQUENCE(A1)", dynamic_range="B1")
        wb.set_formula("Sheet1", "C1", "=B5*10")
        wb.calculate()
        base = wb.changes_since()["deltas"][-1]["result_revision"]
        preview = wb.preview_changes(base, [{"kind": "set_value", "sheet": "Sheet1", "address": "A1",
                                             "value": {"kind": "number", "value": 5}}])
        page = wb.preview_changes_page(preview["preview_id"], section="preview_results")
        results = {item["cell"]["address"]: item["result"] for item in page["items"]}
        assert results["B5"]["value"]["value"] == 5.0 and results["C1"]["value"]["value"] == 50.0
        assert column_b(wb) == [1, 2, 3, None, None, None]  # the session did not move
        wb.commit_preview(preview["preview_id"])
        assert column_b(wb) == [1, 2, 3, 4, 5, None] and value(wb, "C1") == 50
        wb.save(tmp_path / "committed.xlsx")
    with Workbook.open_path(tmp_path / "committed.xlsx") as reopened:
        assert column_b(reopened, "source_value") == [1, 2, 3, 4, 5, None]
        reopened.calculate()
        assert column_b(reopened) == [1, 2, 3, 4, 5, None]


def calculated_values(wb, start, end):
    page = wb.read_range("Sheet1", start, end)
    return [None if cell["calculated"] is None else cell["calculated"]["value"].get("value")
            for cell in page["cells"]]


# A formula entered through the module is taken as one typed in: an array result spills and
# is saved as a dynamic-array formula, a single value stays an ordinary formula, "@" keeps
# implicit intersection; a formula read from a file without the dynamic-array flag keeps it.
def test_entered_formulas_spill_as_typed_ones_do(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    with Workbook.create() as wb:
        for row, (a, b) in enumerate([(1, 10), (2, 20), (3, 30)], start=1):
            wb.set_number("Sheet1", f"A{row}", a)
            wb.set_number("Sheet1", f"B{row}", b)
        wb.set_formula("Sheet1", "D1", "=SEQUENCE(3)")
        wb.set_formula("Sheet1", "E2", "=INDEX(A1:B3,2,0)")
        wb.set_formula("Sheet1", "G2", "=A1:A3*2")
        wb.set_formula("Sheet1", "H2", "=@A1:A3")
        wb.set_formula("Sheet1", "I1", "=SUM(A1:A3)")
        wb.set_formula("Sheet1", "J1", "=IF(A1>1,SEQUENCE(2),7)")
        wb.calculate()
        assert calculated_values(wb, "D1", "D4") == [1, 2, 3, None]
        assert calculated_values(wb, "E2", "G2")[:2] == [2, 20]
        assert calculated_values(wb, "G2", "G4") == [2, 4, 6]
        assert calculated_values(wb, "H2", "H3") == [2, None]
        assert calculated_values(wb, "I1", "J2") == [6, 7, None, None]
        path = tmp_path / "entered.xlsx"
        wb.save(path)
        # A single value that turns into an array spills from then on.
        wb.set_number("Sheet1", "A1", 2)
        wb.recalculate()
        assert calculated_values(wb, "J1", "J2") == [1, 2]
        wb.save(tmp_path / "spilled.xlsx")
    sheet = openpyxl.load_workbook(path)["Sheet1"]
    assert sheet["D1"].value.ref == "D1:D3" and sheet["E2"].value.ref == "E2:F2"
    assert sheet["G2"].value.ref == "G2:G4"
    assert sheet["I1"].value == "=SUM(A1:A3)" and isinstance(sheet["J1"].value, str)
    with zipfile.ZipFile(path) as archive:
        cells = archive.read("xl/worksheets/sheet1.xml").decode()
    assert re.search(r'<c r="D1"[^>]* cm="1"', cells) and not re.search(r'<c r="J1"[^>]* cm=', cells)
    assert openpyxl.load_workbook(tmp_path / "spilled.xlsx")["Sheet1"]["J1"].value.ref == "J1:J2"
    with Workbook.open_path(tmp_path / "spilled.xlsx") as reopened:
        reopened.calculate()
        assert calculated_values(reopened, "J1", "J2") == [1, 2]


def test_a_read_ordinary_formula_keeps_implicit_intersection():
    cells = ('<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>2</v></c>'
             '<c r="C2"><f>A1:A3</f><v>2</v></c></row><row r="3"><c r="A3"><v>3</v></c></row>')
    with Workbook.from_bytes(one_sheet_package(cells)) as wb:
        wb.calculate()
        assert calculated_values(wb, "C1", "C3") == [None, 2, None]


def metadata_with_dynamic_block_second():
    return (
        '<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
        '<metadataTypes count="2"><metadataType name="OTHER"/><metadataType name="XLDAPR"/></metadataTypes>'
        '<futureMetadata name="XLDAPR" count="1"><bk><extLst><ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}">'
        '<xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/></ext></extLst></bk></futureMetadata>'
        '<cellMetadata count="2"><bk><rc t="1" v="0"/></bk><bk><rc t="2" v="0"/></bk></cellMetadata></metadata>')


# A spilling formula entered into a read workbook is saved into the package's own parts: it
# refers to the package's dynamic-array cell metadata, or to a metadata part added for it.
@pytest.mark.parametrize("case, parts, expected_cm", [
    ("no metadata part", None, "1"),
    ("the dynamic-array block second", metadata_with_dynamic_block_second(), "2"),
])
def test_a_spill_entered_into_a_read_workbook_is_saved_with_its_metadata(tmp_path, case, parts, expected_cm):
    openpyxl = pytest.importorskip("openpyxl")
    cells = '<row r="1"><c r="A1"><v>3</v></c></row>'
    if parts is None:
        package = one_sheet_package(cells)
    else:
        package = one_sheet_package(cells, types=METADATA_TYPES, relationships=METADATA_RELATIONSHIP,
                                    parts={"xl/metadata.xml": parts})
    with Workbook.from_bytes(package) as wb:
        wb.set_formula("Sheet1", "B1", "=SEQUENCE(A1)")
        wb.set_formula("Sheet1", "C1", "=A1*2")
        wb.calculate()
        path = tmp_path / "entered.xlsx"
        wb.save(path)
    with zipfile.ZipFile(path) as archive:
        cells = archive.read("xl/worksheets/sheet1.xml").decode()
        types = archive.read("[Content_Types].xml").decode()
        relationships = archive.read("xl/_rels/workbook.xml.rels").decode()
        metadata = archive.read("xl/metadata.xml").decode()
    assert re.search(rf'<c r="B1"[^>]* cm="{expected_cm}"', cells), cells
    assert not re.search(r'<c r="C1"[^>]* cm=', cells)
    assert types.count("/xl/metadata.xml") == 1 and relationships.count("sheetMetadata") == 1
    assert "XLDAPR" in metadata
    assert openpyxl.load_workbook(path)["Sheet1"]["B1"].value.ref == "B1:B3"
    assert [openpyxl.load_workbook(path, data_only=True)["Sheet1"][f"B{r}"].value for r in (1, 2, 3)] == [1, 2, 3]
    with Workbook.open_path(path) as reopened:
        reopened.set_number("Sheet1", "A1", 4)
        reopened.calculate()
        assert calculated_values(reopened, "B1", "B5") == [1, 2, 3, 4, None]
