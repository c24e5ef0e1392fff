"""Writes the seeds of the workbook_pipeline fuzz target (tests/fuzz/corpus/workbook_pipeline/):
small packages made by xlsxwriter, openpyxl and LibreOffice, each given part by part in the
target's input form, after a few edit bytes.

    python3 -m venv /tmp/venv && /tmp/venv/bin/pip install openpyxl xlsxwriter
    /tmp/venv/bin/python tests/fuzz/make_pipeline_seeds.py      # LibreOffice: soffice on PATH
"""

import pathlib
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl
import xlsxwriter
from openpyxl.worksheet.table import Table

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "workbook_pipeline"
# Edit bytes: the save policy (unavailable results invalidated), then two edits: a text with a
# control character at B2 and a formula reading it at C3.
EDITS = bytes([1, 0, 1, 1, 1, 1, 0, 2, 2, 2, 3])


def xlsxwriter_book(path):
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Data")
    sheet.write_row(0, 0, ["key", "value", "bell\x07", "_x0041_"])
    for row in range(1, 5):
        sheet.write_number(row, 0, row)
        sheet.write_formula(row, 1, f"=A{row + 1}*2")
    sheet.write_array_formula("C2:C3", "{=A2:A3*10}")
    sheet.write_dynamic_array_formula("D2:D5", "=SEQUENCE(4)")
    sheet.merge_range("E1:F2", "merged")
    sheet.add_table("H1:I3", {"name": "Prices", "columns": [{"header": "Item"}, {"header": "Price"}]})
    book.define_name("Total", "=Data!$B$2:$B$5")
    book.add_worksheet("Other").write_formula(0, 0, "=SUM(Data!A2:A5)")
    book.close()


def openpyxl_book(path):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sheet1"
    sheet.append(["name", "amount", "date"])
    for row in range(2, 6):
        sheet.append([f"n{row}", row * 1.5, f"=DATE(2024,1,{row})"])
    sheet["D2"] = "=SUMIF(A2:A5,\"n*\",B2:B5)"
    sheet["E2"] = "=IFERROR(VLOOKUP(\"n3\",A2:B5,2,FALSE),0)"
    sheet.add_table(Table(displayName="Amounts", ref="A1:C5"))
    sheet.freeze_panes = "A2"
    book.save(path)


def libreoffice_book(source, directory):
    soffice = shutil.which("soffice")
    if soffice is None:
        raise SystemExit("soffice is needed for the LibreOffice seed")
    csv = directory / "lo.csv"
    csv.write_text("a,b,c\n1,2,=A2+B2\n3,4,=A3*B3\ntext,\"x\"\"y\",=LEN(A4)\n")
    subprocess.run([soffice, "--headless", "--convert-to", "xlsx", "--outdir", str(directory), str(csv)],
                   check=True, capture_output=True)
    subprocess.run([soffice, "--headless", "--convert-to", "xlsx:Calc MS Excel 2007 XML", "--outdir",
                    str(directory / "again"), str(source)], check=True, capture_output=True)
    return [directory / "lo.xlsx", directory / "again" / source.name]


def seed_of(package):
    out = bytearray(EDITS)
    with zipfile.ZipFile(package) as archive:
        for name in archive.namelist():
            out += b"\n--part " + name.encode() + b"\n" + archive.read(name)
    return bytes(out)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as temporary:
        directory = pathlib.Path(temporary)
        made = {"xlsxwriter": directory / "xlsxwriter.xlsx", "openpyxl": directory / "openpyxl.xlsx"}
        xlsxwriter_book(made["xlsxwriter"])
        openpyxl_book(made["openpyxl"])
        from_csv, from_xlsxwriter = libreoffice_book(made["xlsxwriter"], directory)
        made["libreoffice_csv"] = from_csv
        made["libreoffice_resaved"] = from_xlsxwriter
        for name, path in made.items():
            (OUT / f"{name}.seed").write_bytes(seed_of(path))


if __name__ == "__main__":
    main()
