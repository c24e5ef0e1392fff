#!/usr/bin/python3
"""Recalculates a workbook in LibreOffice headless and compares every formula result of
its sheet "Calc" with the value GridMint saved for it.

    /usr/bin/python3 tests/tools/libreoffice_crosscheck.py SAVED.xlsx

SAVED.xlsx is tests/data/xlsx/added_functions.xlsx once GridMint has calculated and saved
it (tests/python/test_added_functions.py does both, then runs this script when
LibreOffice is installed). The script needs the Python of the LibreOffice installation
(the one that imports `uno`: /usr/bin/python3 with python3-uno), and soffice on the path.

Numbers must agree to 1e-12 relative, texts and error values exactly. Random numbers are
checked against their ranges only; the cells listed in DIFFERENT are where LibreOffice
documents another behaviour, and are reported but not counted as failures. The exit status
is 1 when any other cell differs.
"""

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
import xml.etree.ElementTree as ET

import uno  # noqa: F401  (the LibreOffice Python)
from com.sun.star.beans import PropertyValue
from com.sun.star.connection import NoConnectException

MAIN = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"

# Formulas whose results LibreOffice documents differently from the desktop program,
# with the reason.
DIFFERENT = {
    "RANDARRAY(2,2)": "LibreOffice 7.4 has no RANDARRAY",
    "PERCENTILE.EXC($DATA.$A$1:$A$10,0.05)":
        "a k that cannot be interpolated is #NUM! in the desktop program, #VALUE! in LibreOffice",
    "PERCENTRANK.EXC(": "the desktop program truncates to the significant digits (its example "
                        "0.381 with one digit gives 0.3), LibreOffice rounds",
    "IMCSC(\"1+I\")": "LibreOffice's 15th digits: csc(1+i) is 0.62151801717042842... "
                      "- 0.30393100162842645...i (mpmath)",
    "AGGREGATE(13,": "MODE.SNGL of numbers none of which repeats is #N/A in the desktop program, "
                     "#VALUE! in LibreOffice's AGGREGATE",
}

# LibreOffice's error codes (Cell.getError()) as the error values they show.
LO_ERRORS = {
    502: "#NUM!", 503: "#NUM!", 504: "#VALUE!", 519: "#VALUE!", 521: "#NULL!",
    522: "#VALUE!", 523: "#NUM!", 524: "#REF!", 525: "#NAME?", 532: "#DIV/0!",
    32767: "#N/A",
}


def saved_values(path):
    """(cell address -> value) of sheet "Calc" as saved: a float, a str, ('error', text)."""
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels}
        sheet_id = next(s.get(REL + "id") for s in book.iter(MAIN + "sheet")
                        if s.get("name") == "Calc")
        target = targets[sheet_id].lstrip("/")
        if not target.startswith("xl/"):
            target = "xl/" + target
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).iter(MAIN + "si"):
                shared.append("".join(t.text or "" for t in si.iter(MAIN + "t")))
        sheet = ET.fromstring(z.read(target))
    out = {}
    for c in sheet.iter(MAIN + "c"):
        v = c.find(MAIN + "v")
        kind = c.get("t", "n")
        if kind == "inlineStr":
            out[c.get("r")] = "".join(t.text or "" for t in c.iter(MAIN + "t"))
        elif v is None:
            continue
        elif kind == "s":
            out[c.get("r")] = shared[int(v.text)]
        elif kind in ("str",):
            out[c.get("r")] = v.text or ""
        elif kind == "e":
            out[c.get("r")] = ("error", v.text)
        elif kind == "b":
            out[c.get("r")] = v.text == "1"
        else:
            out[c.get("r")] = float(v.text)
    return out


def start_office(profile):
    pipe = "gridmint_crosscheck_%d" % os.getpid()
    office = subprocess.Popen(
        ["soffice", "--headless", "--invisible", "--norestore", "--nologo",
         "-env:UserInstallation=file://" + profile, "--accept=pipe,name=%s;urp;" % pipe],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    for _ in range(240):
        try:
            remote = resolver.resolve(
                "uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
            return office, remote
        except NoConnectException:
            time.sleep(0.5)
    office.kill()
    raise SystemExit("LibreOffice did not start")


def readable_copy(path, folder):
    """A copy of the workbook that LibreOffice 7.4 reads: it knows the complex-number
    functions of 2013 only without their "_xlfn." prefix."""
    copy = os.path.join(folder, "book.xlsx")
    with zipfile.ZipFile(path) as source, zipfile.ZipFile(copy, "w", zipfile.ZIP_DEFLATED) as out:
        for item in source.infolist():
            data = source.read(item.filename)
            if item.filename.startswith("xl/worksheets/"):
                data = re.sub(rb"_xlfn\.(IM[A-Z0-9]+\()", rb"\1", data)
            out.writestr(item, data)
    return copy


def recalculated(path):
    """(address -> value) of sheet "Calc" once LibreOffice has recalculated every cell,
    and the formula of each formula cell."""
    profile = tempfile.mkdtemp(prefix="gridmint-lo-")
    path = readable_copy(path, profile)
    office, remote = start_office(profile + "/profile")
    try:
        desktop = remote.ServiceManager.createInstanceWithContext(
            "com.sun.star.frame.Desktop", remote)
        hidden = PropertyValue()
        hidden.Name, hidden.Value = "Hidden", True
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(path)),
                                           "_blank", 0, (hidden,))
        doc.calculateAll()
        sheet = doc.Sheets.getByName("Calc")
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        last_row = cursor.RangeAddress.EndRow
        last_column = cursor.RangeAddress.EndColumn
        values, formulas = {}, {}
        from com.sun.star.table.CellContentType import FORMULA, TEXT, VALUE
        for r in range(last_row + 1):
            for c in range(1, last_column + 1):
                cell = sheet.getCellByPosition(c, r)
                address = "%s%d" % (chr(ord("A") + c), r + 1)
                kind = cell.getType()
                if kind == FORMULA:
                    formulas[address] = cell.getFormula()
                    if cell.getError() != 0:
                        values[address] = ("error", LO_ERRORS.get(cell.getError(),
                                                                 "Err:%d" % cell.getError()))
                    elif cell.FormulaResultType2 == 2:  # TEXT
                        values[address] = cell.getString()
                    else:
                        values[address] = cell.getValue()
                elif kind == VALUE:
                    values[address] = cell.getValue()
                elif kind == TEXT:
                    values[address] = cell.getString()
        doc.close(True)
        return values, formulas
    finally:
        try:
            desktop.terminate()
        except Exception:
            pass
        try:
            office.wait(timeout=30)
        except subprocess.TimeoutExpired:
            office.kill()
        shutil.rmtree(profile, ignore_errors=True)


def agree(ours, theirs):
    if isinstance(ours, bool):
        ours = 1.0 if ours else 0.0
    if isinstance(ours, float) and isinstance(theirs, float):
        return ours == theirs or abs(ours - theirs) <= 1e-12 * max(abs(ours), abs(theirs))
    return ours == theirs


def random_in_range(formula, value):
    if not isinstance(value, float):
        return False
    if formula.startswith("RAND()"):
        return 0 <= value < 1
    m = re.match(r"RANDBETWEEN\((-?\d+);(-?\d+)\)", formula.replace(",", ";"))
    if m:
        return value == math.floor(value) and int(m.group(1)) <= value <= int(m.group(2))
    return False


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    ours = saved_values(sys.argv[1])
    theirs, formulas = recalculated(sys.argv[1])
    failures, documented, checked = [], [], 0
    for address, formula in sorted(formulas.items(), key=lambda a: (int(a[0][1:]), a[0][0])):
        text = formula.strip("{}").lstrip("=").replace(";", ",")
        text = re.sub(r"\b(COM\.MICROSOFT\.|COM\.SUN\.STAR\.SHEET\.ADDIN\.ANALYSIS\.GET|_xlfn\.)",
                      "", text)
        name = text.upper()
        reason = next((why for key, why in DIFFERENT.items() if name.startswith(key)), None)
        mine, lo = ours.get(address), theirs.get(address)
        if name.startswith(("RAND()", "RANDBETWEEN(")):
            ok = random_in_range(name, mine) and random_in_range(name, lo)
        else:
            ok = agree(mine, lo)
        checked += 1
        if ok:
            continue
        line = "%s  %s: GridMint %r, LibreOffice %r" % (address, text, mine, lo)
        (documented if reason else failures).append(line + (" (%s)" % reason if reason else ""))
    for line in documented:
        print("documented difference:", line)
    for line in failures:
        print("DIFFERS:", line)
    print("%d formula cells compared, %d differ, %d documented differences"
          % (checked, len(failures), len(documented)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
