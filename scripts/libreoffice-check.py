#!/usr/bin/env python3
"""Opens in LibreOffice (headless) what GridMint saves of the packages other programs
write: the packages of tests/python/test_foreign_packages.py, each saved as read and
after an edit, and the xlsxwriter workbook with a chart sheet, saved after its worksheets
were renamed and added to. Each saved package must convert to OpenDocument with its sheets
in order (the chart sheet in its place) and the first row's values as GridMint
calculated them. Not part of scripts/test; skipped, with a message, without soffice.

    build/venv/bin/python scripts/libreoffice-check.py      (after scripts/test)
"""

import csv
import io
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from gridmint import Workbook  # noqa: E402
from test_foreign_packages import PACKAGES  # noqa: E402


def convert(data, folder, target):
    """The bytes LibreOffice makes of the package in the `target` filter's format."""
    source = folder / "book.xlsx"
    source.write_bytes(data)
    for made in folder.glob("book.*"):
        if made != source:
            made.unlink()
    subprocess.run(["soffice", f"-env:UserInstallation=file://{folder}/profile", "--headless",
                    "--convert-to", target, "--outdir", str(folder), str(source)],
                   capture_output=True, timeout=300, check=False)
    made = folder / ("book." + target.split(":")[0])
    return made.read_bytes() if made.exists() else None


def sheet_names(ods):
    with zipfile.ZipFile(io.BytesIO(ods)) as archive:
        content = archive.read("content.xml").decode()
    return re.findall(r'<table:table table:name="([^"]*)"', content)


def first_sheet_rows(data, folder):
    text = convert(data, folder, "csv")
    return list(csv.reader(io.StringIO(text.decode()))) if text is not None else None


def main():
    if not shutil.which("soffice"):
        print("libreoffice-check: skipped, no soffice on PATH (apt-get install libreoffice-calc-nogui)")
        return 0
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        cases = []
        for name, package in PACKAGES.items():
            for edit in (False, True):
                wb = Workbook.from_bytes(package)
                if edit:
                    wb.set_number("Sheet1", "C1", 7)
                wb.calculate()
                # B1 = A1*3 (A1 may show as a date: the ISO 8601 case keeps its type).
                cases.append((f"{name}{', edited' if edit else ''}", wb.to_bytes(), ["Sheet1"],
                              {1: "6", 2: "7"} if edit else {1: "6"}))
        wb = Workbook.open_path(ROOT / "tests" / "data" / "xlsx" / "xlsxwriter_chartsheet.xlsx")
        wb.rename_sheet("Notes", "Remarks")
        wb.add_sheet("Extra")
        wb.calculate()
        cases.append(("xlsxwriter chart sheet, renamed and added to", wb.to_bytes(),
                      ["Data", "Chart", "Remarks", "Extra"], {0: "month", 1: "sales"}))
        for name, saved, sheets, first_row in cases:
            ods = convert(saved, folder, "ods")
            if ods is None:
                failures.append(f"{name}: LibreOffice did not open it")
                continue
            if sheet_names(ods) != sheets:
                failures.append(f"{name}: sheets {sheet_names(ods)}, not {sheets}")
            rows = first_sheet_rows(saved, folder)
            row = rows[0] if rows else []
            if any(column >= len(row) or row[column] != value for column, value in first_row.items()):
                failures.append(f"{name}: first row {row}, not {first_row}")
        for failure in failures:
            print(failure)
        print(f"{len(cases) - len({f.split(':')[0] for f in failures})} passed, "
              f"{len({f.split(':')[0] for f in failures})} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
