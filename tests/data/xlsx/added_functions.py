"""Writes tests/data/xlsx/added_functions.xlsx with xlsxwriter: one formula for each
of the statistical, financial, complex-number, text and random-number built-ins that
issue 55 added, SUBTOTAL's and AGGREGATE's codes over a sheet with hidden rows and a
nested subtotal, and the data they read. Sheet "Calc" holds a label in column A and the
formula in column B, one a row; array formulas take the cells below their row, which the
next label skips.

    python3 -m venv /tmp/venv && /tmp/venv/bin/pip install xlsxwriter
    /tmp/venv/bin/python tests/data/xlsx/added_functions.py

tests/tools/libreoffice_crosscheck.py recalculates the saved file in LibreOffice.
"""

import pathlib

import xlsxwriter

HERE = pathlib.Path(__file__).resolve().parent
PATH = HERE / "added_functions.xlsx"

SAMPLE = "Data!$A$1:$A$10"
SECOND = "Data!$B$1:$B$10"
MIXED = "Data!$G$1:$G$5"
FILTERED = "Filter!$A$1:$A$8"

# (label, formula, cells of an array formula or 0 for a plain one)
FORMULAS = [
    ("chisq", "=CHISQ.DIST(3,4,TRUE)", 0),
    ("chisq", "=CHISQ.DIST(3,4,FALSE)", 0),
    ("chisq", "=CHISQ.DIST.RT(3,4)", 0),
    ("chisq", "=CHISQ.INV(0.3,4)", 0),
    ("chisq", "=CHISQ.INV.RT(0.3,4)", 0),
    ("chisq", "=CHISQ.INV.RT(1E-9,2)", 0),
    ("chisq", "=CHISQ.TEST(Data!$C$1:$D$3,Data!$E$1:$F$3)", 0),
    ("chisq", "=CHIDIST(3,4)", 0),
    ("chisq", "=CHIINV(0.3,4)", 0),
    ("chisq", "=CHITEST(Data!$C$1:$D$3,Data!$E$1:$F$3)", 0),
    ("chisq", "=CHISQ.DIST(-1,4,TRUE)", 0),
    ("chisq", "=CHISQ.INV(1,4)", 0),
    ("weibull", "=WEIBULL.DIST(105,20,100,TRUE)", 0),
    ("weibull", "=WEIBULL.DIST(105,20,100,FALSE)", 0),
    ("weibull", "=WEIBULL(2,0.5,3,FALSE)", 0),
    ("weibull", "=WEIBULL.DIST(-1,2,3,TRUE)", 0),
    ("confidence", "=CONFIDENCE.NORM(0.05,2.5,50)", 0),
    ("confidence", "=CONFIDENCE.T(0.05,2.5,50)", 0),
    ("confidence", "=CONFIDENCE(0.05,2.5,50)", 0),
    ("confidence", "=CONFIDENCE.T(0.05,1,1)", 0),
    ("fisher", "=FISHER(0.75)", 0),
    ("fisher", "=FISHERINV(0.972955)", 0),
    ("fisher", "=FISHER(1)", 0),
    ("prob", "=PROB(Data!$H$1:$H$4,Data!$I$1:$I$4,2)", 0),
    ("prob", "=PROB(Data!$H$1:$H$4,Data!$I$1:$I$4,1,3)", 0),
    ("trimmean", f"=TRIMMEAN({SAMPLE},0.2)", 0),
    ("percentile", f"=PERCENTILE.EXC({SAMPLE},0.25)", 0),
    ("percentile", f"=PERCENTILE.EXC({SAMPLE},0.05)", 0),
    ("percentile", f"=QUARTILE.EXC({SAMPLE},1)", 0),
    ("percentile", f"=QUARTILE.EXC({SAMPLE},3)", 0),
    ("percentile", f"=PERCENTRANK.EXC({SAMPLE},4.5)", 0),
    ("percentile", f"=PERCENTRANK.EXC({SAMPLE},5,2)", 0),
    ("frequency", f"=FREQUENCY({SAMPLE},Data!$J$1:$J$2)", 3),
    ("mode", f"=MODE.MULT({SAMPLE})", 2),
    ("moments", f"=KURT({SAMPLE})", 0),
    ("moments", f"=SKEW({SAMPLE})", 0),
    ("moments", f"=SKEW.P({SAMPLE})", 0),
    ("moments", f"=STEYX({SAMPLE},{SECOND})", 0),
    ("a-variances", f"=STDEVA({MIXED})", 0),
    ("a-variances", f"=STDEVPA({MIXED})", 0),
    ("a-variances", f"=VARA({MIXED})", 0),
    ("a-variances", f"=VARPA({MIXED})", 0),
    ("financial", "=CUMIPMT(0.09/12,360,125000,13,24,0)", 0),
    ("financial", "=CUMPRINC(0.09/12,360,125000,13,24,0)", 0),
    ("financial", "=CUMIPMT(0.05,10,1000,3,7,1)", 0),
    ("financial", "=CUMPRINC(0.05,10,1000,3,7,1)", 0),
    ("financial", "=CUMIPMT(0.05,10,1000,0,7,1)", 0),
    ("financial", "=VDB(2400,300,10,0,0.875,1.5)", 0),
    ("financial", "=VDB(2400,300,120,6,18)", 0),
    ("financial", "=VDB(2400,300,120,6,18,1.5)", 0),
    ("financial", "=VDB(10000,1000,5,0,5,2,TRUE)", 0),
    ("financial", "=VDB(2400,300,10,3,11)", 0),
    ("complex", '=IMSIN("3+4i")', 0),
    ("complex", '=IMCOS("1-2j")', 0),
    ("complex", '=IMTAN("0.5+0.25i")', 0),
    ("complex", '=IMCOT("2+i")', 0),
    ("complex", '=IMSEC("-1.5+0.75i")', 0),
    ("complex", '=IMCSC("1+i")', 0),
    ("complex", '=IMSINH("2-3i")', 0),
    ("complex", '=IMCOSH("0.5+1.5i")', 0),
    ("complex", '=IMSECH("1+2i")', 0),
    ("complex", '=IMCSCH("-1+0.5i")', 0),
    ("complex", '=IMLOG10("3+4i")', 0),
    ("complex", '=IMLOG2("-8")', 0),
    ("complex", '=IMCOT("0")', 0),
    ("text", "=FIXED(1234.567,1)", 0),
    ("text", "=FIXED(1234.567,-1)", 0),
    ("text", "=FIXED(-1234.567,-1,TRUE)", 0),
    ("text", "=FIXED(44.332)", 0),
    ("text", "=FIXED(0.5,0)", 0),
    ("text", '=LENB("abcdef")', 0),
    ("text", '=LEFTB("abcdef",2)', 0),
    ("text", '=RIGHTB("abcdef",2)', 0),
    ("text", '=MIDB("abcdef",2,3)', 0),
    ("text", '=FINDB("c","abcdef")', 0),
    ("text", '=SEARCHB("C","abcdef")', 0),
    ("text", '=REPLACEB("abcdef",2,3,"X")', 0),
    ("random", "=RAND()", 0),
    ("random", "=RANDBETWEEN(1,6)", 0),
    ("random", "=RANDARRAY(2,2)", 4),
]

# SUBTOTAL and AGGREGATE over Filter!A1:A8, whose rows 3 and 5 are hidden and whose A4
# is itself a subtotal.
for code in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11):
    FORMULAS.append(("subtotal", f"=SUBTOTAL({code},{FILTERED})", 0))
    FORMULAS.append(("subtotal", f"=SUBTOTAL({code + 100},{FILTERED})", 0))
for function in range(1, 14):
    for options in (0, 1, 3, 4, 5, 6):
        FORMULAS.append(("aggregate", f"=AGGREGATE({function},{options},{FILTERED})", 0))
for function, k in ((14, 2), (15, 2), (16, 0.3), (17, 1), (18, 0.3), (19, 1)):
    for options in (0, 3, 6):
        FORMULAS.append(("aggregate", f"=AGGREGATE({function},{options},{FILTERED},{k})", 0))
FORMULAS.append(("aggregate", f"=AGGREGATE(9,6,Data!$K$1:$K$4)", 0))
FORMULAS.append(("aggregate", f"=AGGREGATE(14,6,Data!$K$1:$K$4,1)", 0))


def data_sheet(book):
    sheet = book.add_worksheet("Data")
    sheet.write_column(0, 0, [3, 4, 5, 2, 3, 4, 5, 6, 4, 7])
    sheet.write_column(0, 1, [6, 5, 11, 7, 5, 4, 4, 8, 9, 10])
    observed = [[58, 35], [11, 25], [10, 23]]
    expected = [[45.35, 47.65], [17.56, 18.44], [16.09, 16.91]]
    for r in range(3):
        sheet.write_row(r, 2, observed[r])
        sheet.write_row(r, 4, expected[r])
    # Numbers, a logical and a text in a range: the A variances count the logical as 1 and
    # the text as 0; the empty cell is skipped.
    sheet.write_number(0, 6, 1)
    sheet.write_boolean(1, 6, True)
    sheet.write_string(2, 6, "text")
    sheet.write_number(3, 6, 3)
    sheet.write_column(0, 7, [0, 1, 2, 3])
    sheet.write_column(0, 8, [0.2, 0.3, 0.1, 0.4])
    sheet.write_column(0, 9, [3, 5])
    sheet.write_number(0, 10, 4)
    sheet.write_formula(1, 10, "=1/0")
    sheet.write_number(2, 10, 2.5)
    sheet.write_formula(3, 10, "=NA()")


def filter_sheet(book):
    sheet = book.add_worksheet("Filter")
    values = [10, 20, 30, None, 50, 60, 70, 80]
    for r, v in enumerate(values):
        if v is not None:
            sheet.write_number(r, 0, v)
    sheet.write_formula(3, 0, "=SUBTOTAL(9,A1:A3)")
    for hidden in (2, 4):  # rows 3 and 5
        sheet.set_row(hidden, None, None, {"hidden": True})


def calc_sheet(book):
    sheet = book.add_worksheet("Calc")
    row = 0
    for label, formula, cells in FORMULAS:
        sheet.write_string(row, 0, label)
        if cells:
            last = row + (cells // 2 if formula.startswith("=RANDARRAY") else cells) - 1
            width = 2 if formula.startswith("=RANDARRAY") else 1
            if formula.startswith("=RANDARRAY"):
                sheet.write_dynamic_array_formula(row, 1, last, width, formula)
            else:
                sheet.write_array_formula(row, 1, last, 1, "{" + formula + "}")
            row = last + 1
        else:
            sheet.write_formula(row, 1, formula)
            row += 1


def main():
    book = xlsxwriter.Workbook(PATH, {"use_future_functions": True})
    calc_sheet(book)
    data_sheet(book)
    filter_sheet(book)
    book.close()


if __name__ == "__main__":
    main()
