#!/usr/bin/env python3
"""TEXT(value, code) cross-checked with LibreOffice headless.

    python3 tests/crosscheck/text_formats.py [--soffice PATH] [--write-table]

Generates a table of values and number-format codes (over 2,000 cases), writes it as an
.xlsx of =TEXT(A, B) formulas with openpyxl, lets LibreOffice recalculate and save it,
reads the results back and compares them with what GridMint calculates for the same
workbook. Cases where the two agree are written, with --write-table, to
tests/data/text_format_cases.tsv, which the C++ tests check against the renderer; the
cases where they differ are printed, grouped by format code, for a person to judge
against the desktop program's documented rules.

It needs LibreOffice (Debian: libreoffice-calc-nogui), openpyxl and GridMint installed in
the Python that runs it (the build's virtual environment has both after scripts/test).
Without soffice it says so and exits 0: it is not part of scripts/test.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
TABLE = ROOT / "tests" / "data" / "text_format_cases.tsv"

NUMBER_VALUES = [0, 1, -1, 0.5, -0.5, 1.5, 12, -12, 0.1234, 1234.567, -1234.567, 1234567.891,
                 0.005, -0.004, 2.5, 1e-7, 123456789, 9999.995, 0.125, 7, 1e15, 0.999, 5551234567,
                 -1234567.5, 3.75, -0.125, 42, 0.0625, 100000, -99.99, 0.333333333333333]
NUMBER_FORMATS = [
    "0", "0.0", "0.00", "#,##0", "#,##0.00", "#", "#.##", "0.#", "#,##0.", "00000", "0.000",
    "#,##0_);(#,##0)", "#,##0.00_);[Red](#,##0.00)", "0;-0;\"zero\"", "0.0;(0.0);-",
    "0%", "0.0%", "0.00%", "#,##0,", "0.0,,", "\"$\"#,##0.00", "$#,##0", "$0.00;($0.00)",
    "0.00E+00", "##0.0E+0", "0.0E-0", "0E+00", "# ?/?", "# ??/??", "?/?", "# ?/8", "# ??/16",
    "000-00-0000", "(###) ###-####", "0 \"units\"", "\"Total: \"0.0", "0_)", "0*-",
    "[>=100]\"big\";[>=10]\"mid\";\"small\"", "[<0]\"neg\";\"pos\"", "[Blue]0.0", "?.??",
    "General", "@", "0;0;0;@", "#,##0.0,\"K\"", "0.0\\%",
]
DATE_VALUES = [0, 1, 59, 60, 61, 366, 1000.25, 36526.5, 43831.999, 45000, 45000.5,
               45366.75, 45291.0000116, 45000.99999999, 2958465, 0.0416666666666667,
               0.999988425925926, 1.5, 0.000694444444444444, 45000.123456, 45657.0416666667,
               44927.9999942130, 10.99999]
DATE_FORMATS = [
    "yyyy-mm-dd", "m/d/yyyy", "mm/dd/yy", "d-mmm-yy", "d-mmm", "mmm-yy", "dddd, mmmm d, yyyy",
    "ddd", "mmmmm", "yy", "yyyy", "d", "dd", "m", "mm", "mmm", "mmmm", "h:mm", "hh:mm",
    "h:mm AM/PM", "h:mm:ss AM/PM", "hh:mm:ss", "h:mm:ss", "m/d/yy h:mm", "mm:ss", "mm:ss.0",
    "[h]:mm:ss", "[h]:mm", "[mm]:ss", "[ss]", "hh:mm:ss.000", "hh:mm:ss.00", "h AM/PM",
    "h:mm am/pm", "h A/P", "yyyy-mm-dd hh:mm:ss", "dd.mm.yyyy", "d/m/yy", "mmmm yyyy",
    "hh\"h\"mm", "h:mm;@", "[$-409]mmmm d, yyyy;@", "[$-409]h:mm:ss AM/PM",
]


def cases():
    out = []
    for v in NUMBER_VALUES:
        for f in NUMBER_FORMATS:
            out.append((v, f))
    for v in DATE_VALUES:
        for f in DATE_FORMATS:
            out.append((v, f))
    return out


def write_book(path, rows):
    import openpyxl
    book = openpyxl.Workbook()
    sheet = book.active
    for i, (value, code) in enumerate(rows, start=1):
        sheet.cell(row=i, column=1, value=value)
        sheet.cell(row=i, column=2, value=code).data_type = "s"
        sheet.cell(row=i, column=3, value=f"=TEXT(A{i},B{i})")
    book.save(path)


def libreoffice_results(soffice, source, rows):
    import openpyxl
    with tempfile.TemporaryDirectory() as out_dir:
        profile = Path(out_dir) / "profile"
        env = dict(os.environ, LC_ALL="en_US.UTF-8", LANG="en_US.UTF-8")
        subprocess.run([soffice, f"-env:UserInstallation=file://{profile}", "--headless",
                        "--calc", "--convert-to", "xlsx", "--outdir", out_dir, str(source)],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=600)
        book = openpyxl.load_workbook(Path(out_dir) / source.name, data_only=True)
        sheet = book.active
        return [sheet.cell(row=i, column=3).value for i in range(1, len(rows) + 1)]


def gridmint_results(source, rows):
    from gridmint import _native
    book = _native.Workbook.open_path(str(source))
    book.calculate()
    name = book.summary()["sheets"][0]["name"]
    cells = {cell["address"]: cell
             for cell in book.read_range(name, "C1", f"C{len(rows)}", limit=10000)["cells"]}
    return [shown(cells.get(f"C{i}")) for i in range(1, len(rows) + 1)]


def shown(cell):
    """The text or error literal a cell calculated, or None."""
    calculated = cell.get("calculated") if cell else None
    if not calculated or calculated.get("kind") != "value":
        return None
    return calculated["value"].get("value")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--soffice", default=shutil.which("soffice"))
    parser.add_argument("--write-table", action="store_true")
    args = parser.parse_args()
    if not args.soffice:
        print("text_formats: no soffice; install libreoffice-calc-nogui to run the cross-check")
        return 0
    rows = cases()
    with tempfile.TemporaryDirectory() as work:
        source = Path(work) / "text_formats.xlsx"
        write_book(source, rows)
        theirs = libreoffice_results(args.soffice, source, rows)
        ours = gridmint_results(source, rows)
    agreed, differing = [], []
    for (value, code), mine, other in zip(rows, ours, theirs):
        other = "" if other is None else other
        (agreed if mine == other else differing).append((value, code, mine, other))
    print(f"{len(rows)} cases: {len(agreed)} agree, {len(differing)} differ")
    for value, code, mine, other in differing:
        print(f"  TEXT({value!r}, {code!r}): gridmint {mine!r}, libreoffice {other!r}")
    if args.write_table:
        with open(TABLE, "w", encoding="utf-8", newline="\n") as out:
            out.write("# value\tformat code\tTEXT's result: the cases where LibreOffice and "
                      "GridMint agree (tests/crosscheck/text_formats.py)\n")
            for value, code, mine, _ in agreed:
                out.write(f"{value!r}\t{code}\t{mine}\n")
        print(f"wrote {TABLE.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
