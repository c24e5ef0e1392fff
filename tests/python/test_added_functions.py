"""The workbook tests/data/xlsx/added_functions.xlsx (written with xlsxwriter by
tests/data/xlsx/added_functions.py) calls the statistical, financial, complex-number,
text and random-number built-ins and SUBTOTAL's and AGGREGATE's codes over a sheet with
hidden rows. It opens, calculates and saves; when LibreOffice is installed, it
recalculates the saved file and must agree on every value it documents the same way."""

import os
import pathlib
import re
import shutil
import subprocess

import pytest

from gridmint import Workbook

ROOT = pathlib.Path(__file__).resolve().parents[2]
BOOK = ROOT / "tests" / "data" / "xlsx" / "added_functions.xlsx"
CROSSCHECK = ROOT / "tests" / "tools" / "libreoffice_crosscheck.py"


def formula_cells(wb):
    """(formula without its prefixes -> calculated result) of sheet Calc's column B."""
    out = {}
    for cell in wb.read_range("Calc", "B1", "B400")["cells"]:
        if cell["formula"]:
            out.setdefault(re.sub(r"_xlfn\.|_xlws\.", "", cell["formula"]).lstrip("="), cell["calculated"])
    return out


def shown(result):
    return result["value"].get("value", result["value"]["kind"])


def test_every_added_function_calculates_and_the_file_saves(tmp_path):
    target = tmp_path / "saved.xlsx"
    with Workbook.open_path(BOOK) as wb:
        wb.calculate(random_seed=55)
        results = formula_cells(wb)
        for formula, result in results.items():
            assert result is not None and result["kind"] == "value", (formula, result)
        # The subtotals of Filter!A1:A8 leave out its hidden rows 3 and 5 (30 and 50 there)
        # with the codes from 101, and always the nested subtotal in A4.
        filtered = "Filter!$A$1:$A$8"
        assert shown(results[f"SUBTOTAL(9,{filtered})"]) == 320
        assert shown(results[f"SUBTOTAL(109,{filtered})"]) == 240
        assert shown(results[f"AGGREGATE(9,4,{filtered})"]) == 380
        assert shown(results[f"AGGREGATE(9,5,{filtered})"]) == 300
        assert shown(results["FIXED(-1234.567,-1,TRUE)"]) == "-1230"
        assert shown(results['IMCOT("0")']) == "#NUM!"
        wb.save(target)
    # The saved file keeps its hidden rows: a new calculation under the same seed gives the
    # same results, random ones included.
    with Workbook.open_path(target) as reopened:
        reopened.calculate(random_seed=55)
        assert formula_cells(reopened) == results

    office_python = "/usr/bin/python3"
    if shutil.which("soffice") is None or subprocess.run(
            [office_python, "-c", "import uno"], capture_output=True).returncode != 0:
        pytest.skip("LibreOffice with its Python is not installed")
    checked = subprocess.run([office_python, str(CROSSCHECK), str(target)], capture_output=True,
                             text=True, timeout=600, env={**os.environ, "HOME": str(tmp_path)})
    assert checked.returncode == 0, checked.stdout + checked.stderr
