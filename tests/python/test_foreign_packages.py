"""Packages as other programs write them: each opens, calculates, saves and opens again
with the same values, in GridMint and in openpyxl."""

import datetime
import io
import pathlib
import struct
import zipfile

import pytest

from gridmint import GridMintError, Workbook
from packages import MAIN, RELATIONSHIPS, one_sheet_package

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "xlsx"
MC = "http://schemas.openxmlformats.org/markup-compatibility/2006"
X14 = "http://schemas.microsoft.com/office/spreadsheetml/2009/9/main"


def package(cells, **options):
    return one_sheet_package(cells, compression=zipfile.ZIP_DEFLATED, **options)


def with_entry_names(data, rename):
    """The package with each entry renamed by `rename`."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as source, zipfile.ZipFile(out, "w") as target:
        for info in source.infolist():
            target.writestr(rename(info.filename), source.read(info))
    return out.getvalue()


def values(wb, sheet, start, end):
    return [cell["calculated"]["value"]["value"] if cell["calculated"] else cell["source_value"].get("value")
            for cell in wb.read_range(sheet, start, end)["cells"]]


STYLES_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"
STYLES = dict(types=f'<Override PartName="/xl/styles.xml" ContentType="{STYLES_TYPE}"/>',
              relationships=f'<Relationship Id="rId5" Type="{RELATIONSHIPS}/styles" Target="styles.xml"/>')

# Each holds A1 = 2 and B1 = A1*3 as one writer or another leaves them.
PACKAGES = {
    "cells without r": package('<row><c><v>2</v></c><c><f>A1*3</f></c></row>'),
    "empty values": package('<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*3</f><v></v></c>'
                            '<c r="C1" t="b"><v/></c><c r="D1" t="e"><v></v></c></row>'),
    "an ISO 8601 date": package('<row r="1"><c r="A1" t="d"><v>1900-01-02</v></c><c r="B1"><f>A1*3</f></c></row>'),
    "markup compatibility": package(
        f'<row r="1"><mc:AlternateContent xmlns:mc="{MC}" xmlns:x14="{X14}"><mc:Choice Requires="x14">'
        '<c r="A1"><v>9</v></c></mc:Choice><mc:Fallback><c r="A1"><v>2</v></c></mc:Fallback>'
        '</mc:AlternateContent><c r="B1"><f>A1*3</f></c></row>'),
    "prefixed elements": package(
        f'<x:row r="1" xmlns:x="{MAIN}"><x:c r="A1"><x:v>2</x:v></x:c><x:c r="B1"><x:f>A1*3</x:f></x:c></x:row>'),
    "styles without cellXfs": package(
        '<row r="1"><c r="A1" s="0"><v>2</v></c><c r="B1"><f>A1*3</f></c></row>',
        parts={"xl/styles.xml": f'<styleSheet xmlns="{MAIN}"><fonts count="1"><font/></fonts></styleSheet>'},
        **STYLES),
    "xf without numFmtId": package(
        '<row r="1"><c r="A1" s="1"><v>2</v></c><c r="B1"><f>A1*3</f></c></row>',
        parts={"xl/styles.xml": f'<styleSheet xmlns="{MAIN}"><cellXfs><xf/><xf fontId="0"/></cellXfs></styleSheet>'},
        **STYLES),
    "backslashes in entry names": with_entry_names(
        package('<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*3</f></c></row>'),
        lambda name: name.replace("/", "\\") if name.startswith("xl/") else name),
    "an always-calculated array flag": package(
        '<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f aca="true">A1*3</f><v>6</v></c></row>'),
}


# What openpyxl reads at A1 where it is not the number 2: the kept ISO 8601 cell is a date
# to it, and it does not look inside markup-compatibility alternatives.
OPENPYXL_A1 = {"an ISO 8601 date": datetime.date(1900, 1, 2), "markup compatibility": None}


@pytest.mark.filterwarnings("ignore:Workbook contains no:UserWarning")  # openpyxl, on no styles
@pytest.mark.parametrize("edit", [False, True], ids=["results only", "edited"])
@pytest.mark.parametrize("name", list(PACKAGES))
def test_opens_calculates_saves_and_opens_again(name, edit):
    wb = Workbook.from_bytes(PACKAGES[name])
    if edit:
        wb.set_number("Sheet1", "C3", 7)
        wb.set_formula("Sheet1", "D3", "=TEXT(C3,\"0.0\")")
    wb.calculate()
    assert values(wb, "Sheet1", "A1", "B1") == [2.0, 6.0]
    saved = wb.to_bytes()
    again = Workbook.from_bytes(saved)
    again.calculate()
    assert values(again, "Sheet1", "A1", "B1") == [2.0, 6.0]
    if edit:
        assert values(again, "Sheet1", "C3", "D3") == [7.0, "7.0"]
    with zipfile.ZipFile(io.BytesIO(saved)) as archive:
        assert not [n for n in archive.namelist() if "\\" in n]
    openpyxl = pytest.importorskip("openpyxl")
    opened = openpyxl.load_workbook(io.BytesIO(saved), data_only=True)["Sheet1"]
    assert [opened["A1"].value, opened["B1"].value] == [OPENPYXL_A1.get(name, 2), 6]


def test_a_chart_sheet_is_listed_kept_and_named_in_formulas_as_ref(tmp_path):
    source = DATA / "xlsxwriter_chartsheet.xlsx"
    wb = Workbook.open_path(source)
    summary = wb.summary()
    assert [(s["name"], s["id"]) for s in summary["sheets"]] == [("Data", 1), ("Notes", 3)]
    assert summary["other_sheets"] == [{"name": "Chart", "kind": "chartsheet", "visibility": "visible"}]
    wb.calculate()
    assert values(wb, "Notes", "A1", "A2") == [62.0, "#REF!"]
    for name in ("Chart", "chart"):
        with pytest.raises(GridMintError):
            wb.add_sheet(name)
        with pytest.raises(GridMintError):
            wb.rename_sheet("Notes", name)

    # Renamed and added worksheets: the chart sheet stays second, with its parts as they were.
    wb.rename_sheet("Notes", "Remarks")
    wb.add_sheet("Extra")
    wb.set_formula("Extra", "A1", "=Remarks!Local+1")
    wb.calculate()
    target = tmp_path / "saved.xlsx"
    wb.save(target)
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(target) as after:
        for name in ("xl/chartsheets/sheet1.xml", "xl/charts/chart1.xml", "xl/drawings/drawing1.xml",
                     "xl/chartsheets/_rels/sheet1.xml.rels"):
            assert after.read(name) == before.read(name), name
        book = after.read("xl/workbook.xml").decode()
    assert book.index('name="Data"') < book.index('name="Chart"') < book.index('name="Remarks"') \
        < book.index('name="Extra"')
    assert '<definedName name="Local" localSheetId="2">' in book

    again = Workbook.open_path(target)
    assert [s["name"] for s in again.summary()["sheets"]] == ["Data", "Remarks", "Extra"]
    assert again.summary()["other_sheets"][0]["name"] == "Chart"
    again.calculate()
    assert values(again, "Extra", "A1", "A1") == [63.0]
    openpyxl = pytest.importorskip("openpyxl")
    assert openpyxl.load_workbook(target).sheetnames == ["Data", "Chart", "Remarks", "Extra"]


def compound_file(stream):
    """A compound file of 512-byte sectors: header, allocation sector, directory sector."""
    header = bytearray(512)
    header[:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    header[30] = 9
    struct.pack_into("<I", header, 48, 1)
    struct.pack_into("<109I", header, 76, 0, *([0xFFFFFFFF] * 108))
    allocation = struct.pack("<128I", 0xFFFFFFFD, 0xFFFFFFFE, *([0xFFFFFFFF] * 126))
    directory = bytearray(512)
    for at, name, kind in ((0, "Root Entry", 5), (128, stream, 2)):
        encoded = name.encode("utf-16-le")
        directory[at:at + len(encoded)] = encoded
        struct.pack_into("<H", directory, at + 64, len(encoded) + 2)
        directory[at + 66] = kind
    return bytes(header) + allocation + bytes(directory)


@pytest.mark.parametrize("stream, detail", [
    ("EncryptedPackage", "encrypted workbook: decrypt it before opening it"),
    ("Workbook", "legacy binary workbook: convert it to .xlsx to open it"),
])
def test_compound_files_are_refused_with_what_they_hold(stream, detail):
    with pytest.raises(GridMintError) as caught:
        Workbook.from_bytes(compound_file(stream))
    assert caught.value.code == "xlsx.invalid_zip"
    assert caught.value.details["detail"] == detail
