"""Packages and calls that are malformed, hostile or unlucky: what opens must save and
open again, and what cannot be done fails with a code that says why."""

import io
import os
import pathlib
import threading
import zipfile

import pytest

from gridmint import GridMintError, Workbook
from packages import MAIN, RELATIONSHIPS, one_sheet_package

CALC_CHAIN_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"


def package(cells, **options):
    return one_sheet_package(cells, compression=zipfile.ZIP_DEFLATED, **options)


def values(wb, start, end):
    return [cell["calculated"]["value"]["value"] if cell["calculated"] else cell["source_value"].get("value")
            for cell in wb.read_range("Sheet1", start, end)["cells"]]


CHAIN_RELATIONSHIP = f'<Relationship Id="rId7" Type="{RELATIONSHIPS}/calcChain" Target="calcChain.xml"/>'
CHAIN = {"xl/calcChain.xml": f'<calcChain xmlns="{MAIN}"><c r="B1" i="1"/></calcChain>'}
FORMULA_ROW = '<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*3</f><v>0</v></c></row>'

# Packages that open and calculate, each with a fault the writer used to blame on its own
# output: a cell table out of the order a patch streams, ZIP entries that name no part,
# calculation chains declared in the other ways a package may declare them.
OPENS_AND_SAVES = {
    "row without r": package('<row><c r="A1"><v>2</v></c></row><row><c r="B1"><f>A1*3</f></c></row>'),
    "empty row with a bad r": package(FORMULA_ROW + '<row r="x"/>'),
    "rows out of order": package('<row r="2"><c r="A2"><v>5</v></c></row>' + FORMULA_ROW),
    "cells out of order": package('<row r="1"><c r="B1"><f>A1*3</f></c><c r="A1"><v>2</v></c></row>'),
    "a row given twice": package('<row r="1"><c r="B1"><f>A1*3</f></c></row><row r="1"><c r="A1"><v>2</v></c></row>'),
    "an entry named /": package(FORMULA_ROW, entries=["/"]),
    "an entry without a name": package(FORMULA_ROW, entries=[""]),
    "a chain typed by Default only": package(FORMULA_ROW, relationships=CHAIN_RELATIONSHIP, parts=CHAIN),
    "a chain Override with an end tag": package(
        FORMULA_ROW, relationships=CHAIN_RELATIONSHIP, parts=CHAIN,
        types=f'<Override PartName="/xl/calcChain.xml" ContentType="{CALC_CHAIN_TYPE}"></Override>'),
    "a chain Override in upper case": package(
        FORMULA_ROW, relationships=CHAIN_RELATIONSHIP, parts=CHAIN,
        types=f'<Override PartName="/XL/CALCCHAIN.XML" ContentType="{CALC_CHAIN_TYPE}"/>'),
    "a sheet named in another case": package(FORMULA_ROW, sheet_target="Worksheets/SHEET1.xml"),
    "a dangling chain relationship": package(
        FORMULA_ROW, relationships=CHAIN_RELATIONSHIP,
        types=f'<Override PartName="/xl/calcChain.xml" ContentType="{CALC_CHAIN_TYPE}"/>'),
}


@pytest.mark.parametrize("edit", [False, True], ids=["results only", "edited"])
@pytest.mark.parametrize("name", list(OPENS_AND_SAVES))
def test_what_opens_saves_and_opens_again(name, edit):
    wb = Workbook.from_bytes(OPENS_AND_SAVES[name])
    if edit:
        wb.set_number("Sheet1", "C3", 7)
    wb.calculate()
    again = Workbook.from_bytes(wb.to_bytes())
    assert values(again, "A1", "B1") == [2.0, 6.0]
    if edit:
        assert values(again, "C3", "C3") == [7.0]
    with zipfile.ZipFile(io.BytesIO(wb.to_bytes())) as archive:
        names = archive.namelist()
    assert "" not in names and "/" not in names
    assert "xl/calcChain.xml" not in names


def test_cells_that_compress_far_save_and_open_again():
    wb = Workbook.from_bytes(package(FORMULA_ROW))
    for row in range(2, 7):
        wb.set_formula("Sheet1", f"A{row}", '=REPT("x",30000)')
    wb.calculate()
    again = Workbook.from_bytes(wb.to_bytes())
    assert values(again, "A2", "A6") == ["x" * 30000] * 5


def test_a_formula_the_reader_would_refuse_is_not_saved():
    for wb in (Workbook.create(), Workbook.from_bytes(package(FORMULA_ROW))):
        wb.set_formula("Sheet1", "A3", "=" + "1+" * 524288 + "1")
        wb.calculate()
        refused = error_of(wb.to_bytes)
        assert refused.code == "xlsx.write.resource_limit_exceeded"
        assert refused.details["detail"] == "max_formula_bytes: 1048577 > 1048576"


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_a_path_with_a_nul_is_refused_before_any_file_is_touched(tmp_path):
    kept = tmp_path / "report"
    kept.write_bytes(b"unrelated")
    wb = Workbook.create()
    wb.calculate()
    for path in (f"{kept}\0.xlsx", f"{kept}\0.xlsx".encode(), pathlib.Path(f"{kept}\0.xlsx")):
        with pytest.raises(ValueError, match="embedded null byte"):
            wb.save(path, replace_existing=True)
        with pytest.raises(ValueError, match="embedded null byte"):
            Workbook.open_path(path)
    assert kept.read_bytes() == b"unrelated"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report"]


def test_only_regular_files_are_opened(tmp_path):
    wb = Workbook.create()
    wb.calculate()
    wb.save(tmp_path / "book.xlsx")
    (tmp_path / "link.xlsx").symlink_to(tmp_path / "book.xlsx")
    assert Workbook.open_path(tmp_path / "link.xlsx").summary()["document_backed"] is True
    (tmp_path / "folder.xlsx").mkdir()
    os.mkfifo(tmp_path / "pipe.xlsx")
    for name in ("folder.xlsx", "pipe.xlsx"):
        outcome = []
        opener = threading.Thread(target=lambda: outcome.append(error_of(Workbook.open_path, tmp_path / name)),
                                  daemon=True)
        opener.start()
        opener.join(10)
        assert outcome, f"open_path({name}) did not return"
        assert (outcome[0].code, outcome[0].details["detail"]) == ("xlsx.io", "input is not a regular file")


def test_part_names_differing_only_in_case_are_one_part():
    twice = package(FORMULA_ROW, parts={"XL/Worksheets/Sheet1.xml": "<worksheet/>"})
    refused = error_of(Workbook.from_bytes, twice)
    assert (refused.code, refused.details["source_id"]) == ("xlsx.duplicate_part", "XL/Worksheets/Sheet1.xml")


def test_a_workbook_the_reader_would_refuse_is_not_saved(tmp_path):
    wb = Workbook.create()
    for number in range(2, 1026):
        wb.add_sheet(f"Sheet{number}")
    wb.calculate()
    refused = error_of(wb.save, tmp_path / "many.xlsx")
    assert (refused.code, refused.details["detail"]) == ("xlsx.write.resource_limit_exceeded", "max_sheets: 1025 > 1024")
    assert list(tmp_path.iterdir()) == []
