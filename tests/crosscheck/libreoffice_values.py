#!/usr/bin/env python3
"""Opens GridMint's own packages with LibreOffice and openpyxl and compares their values.

    build/venv/bin/python tests/crosscheck/libreoffice_values.py [--keep DIR]

Writes a canonical package (a workbook made here) and a patched one (a package made by
openpyxl, opened, edited with set_values and saved), both with every part deflated, then
reads each back three ways: GridMint's values(), openpyxl (data_only, the saved results) and
LibreOffice headless (converted to CSV, its shown texts). Exits with 1 on any difference.
Needs soffice on the PATH (Debian: apt-get install libreoffice-calc-nogui); not part of
scripts/test.
"""

import argparse
import csv
import datetime as dt
import io
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

import openpyxl

import gridmint

ROWS = [
    ["item", "price", "count", "bought", "in stock"],
    ["tea", 3.5, 4, dt.date(2024, 5, 1), True],
    ["cake", 4.25, 2, dt.date(2024, 2, 29), False],
    ["jam", 1e-3, 1000, dt.date(1999, 12, 31), None],
]
FORMULAS = {"F2": "=B2*C2", "F3": "=B3*C3", "F4": "=B4*C4", "F5": "=SUM(F2:F4)", "A5": "=1/0",
            "B5": '=A2&"-"&A3', "C5": "=COUNT(B2:C4)"}


def iso_dates(wb, sheet, column):
    """An ISO date format on the date column, which set_values keeps (it is of the kind)."""
    changes = []
    for row in range(2, 5):
        address = f"{column}{row}"
        changes.append({"kind": "set_value", "sheet": sheet, "address": address,
                        "value": {"kind": "number", "value": 0}})
        changes.append({"kind": "set_number_format", "sheet": sheet, "address": address,
                        "id": 164, "code": "yyyy-mm-dd", "format_kind": "date"})
    wb.apply_changes(wb.summary()["semantic_revision"], changes)


def fill(wb, sheet):
    iso_dates(wb, sheet, "D")
    wb.set_values(sheet, "A1", ROWS)
    for address, formula in FORMULAS.items():
        wb.set_formula(sheet, address, formula)
    wb.calculate()


def canonical_package(folder: Path) -> Path:
    path = folder / "canonical.xlsx"
    with gridmint.Workbook.create() as wb:
        fill(wb, "Sheet1")
        wb.save(path)
    return path


def patched_package(folder: Path) -> Path:
    source = openpyxl.Workbook()
    source.active.title = "Sheet1"
    source.active["H1"] = "kept"
    source.create_sheet("Untouched")["A1"] = 42
    buffer = io.BytesIO()
    source.save(buffer)
    path = folder / "patched.xlsx"
    with gridmint.Workbook.from_bytes(buffer.getvalue()) as wb:
        fill(wb, "Sheet1")
        wb.save(path)
    return path


def shown_text(value):
    """What LibreOffice's CSV shows for a value under the formats used here."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, dt.date):
        return value.isoformat()
    if isinstance(value, float):
        return f"{value:.10g}"
    return str(value)


def libreoffice_rows(path: Path, folder: Path):
    out = folder / f"lo-{path.stem}"
    out.mkdir(exist_ok=True)
    subprocess.run(["soffice", "--headless", "--norestore", f"-env:UserInstallation=file://{folder}/lo-profile",
                    "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1", "--outdir", str(out),
                    str(path)], check=True, capture_output=True, timeout=300)
    with open(out / f"{path.stem}.csv", newline="", encoding="utf-8") as text:
        return [row for row in csv.reader(text)]


def openpyxl_rows(path: Path):
    sheet = openpyxl.load_workbook(path, data_only=True)["Sheet1"]
    rows = []
    for row in sheet.iter_rows(min_row=1, max_row=5, max_col=6, values_only=True):
        rows.append([v.date() if isinstance(v, dt.datetime) else v for v in row])
    return rows


def check(path: Path, folder: Path) -> list[str]:
    problems = []
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            if path.stem == "canonical" and info.compress_type != zipfile.ZIP_DEFLATED:
                problems.append(f"{path.name}: {info.filename} is not deflated")
        archive.testzip()
    with gridmint.Workbook.open_path(path) as wb:
        wb.calculate()
        ours = wb.values("Sheet1", "A1", "F5", dates=True)
    theirs = openpyxl_rows(path)
    if ours != theirs:
        problems.append(f"{path.name}: openpyxl reads {theirs}, GridMint {ours}")
    shown = libreoffice_rows(path, folder)
    expected = [[shown_text(v) for v in row] for row in ours]
    got = [(row + [""] * 6)[:6] for row in shown[:5]]
    if got != expected:
        problems.append(f"{path.name}: LibreOffice shows {got}, GridMint {expected}")
    if path.stem == "patched":
        book = openpyxl.load_workbook(path)
        if book["Sheet1"]["H1"].value != "kept" or book["Untouched"]["A1"].value != 42:
            problems.append("patched.xlsx: the cells the edit did not touch changed")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", type=Path, help="write the packages and conversions here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.keep or Path(scratch)
        folder.mkdir(parents=True, exist_ok=True)
        problems = []
        for path in (canonical_package(folder), patched_package(folder)):
            problems += check(path, folder)
            print(f"{path.name}: {path.stat().st_size} bytes checked")
    for problem in problems:
        print(problem, file=sys.stderr)
    print("LibreOffice and openpyxl read the same values" if not problems else "differences found")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
