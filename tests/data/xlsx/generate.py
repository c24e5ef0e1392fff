"""Writes the small packages under tests/data/xlsx/ with two common third-party writers,
so the package reader is checked against archives it did not make itself (one of them
with a chart sheet).

    python3 -m venv /tmp/venv && /tmp/venv/bin/pip install openpyxl xlsxwriter
    /tmp/venv/bin/python tests/data/xlsx/generate.py
"""

import pathlib

import openpyxl
import xlsxwriter
from openpyxl.worksheet.table import Table

HERE = pathlib.Path(__file__).resolve().parent


def openpyxl_book():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    sheet.append(["name", "value"])
    sheet.append(["alpha", 1.5])
    sheet.append(["beta", 2])
    sheet["C1"] = "=SUM(B2:B3)"
    sheet.add_table(Table(displayName="Items", ref="A1:B3"))
    book.create_sheet("Second")["A1"] = "x & <y>"
    book.save(HERE / "openpyxl_basic.xlsx")


def xlsxwriter_book():
    book = xlsxwriter.Workbook(HERE / "xlsxwriter_basic.xlsx")
    sheet = book.add_worksheet("Sheet1")
    sheet.write_row(0, 0, ["name", "value"])
    sheet.write_row(1, 0, ["gamma", 3])
    sheet.write_formula(2, 1, "=B2*2", None, 6)
    sheet.merge_range("D1:E2", "merged")
    sheet.freeze_panes(1, 0)
    book.define_name("Total", "=Sheet1!$B$2:$B$3")
    book.add_worksheet("Empty")
    book.close()


def xlsxwriter_chartsheet_book():
    """A chart sheet between two worksheets, the second sheet in the workbook's order, and a
    defined name scoped to the worksheet after it (so its localSheetId counts the chart)."""
    book = xlsxwriter.Workbook(HERE / "xlsxwriter_chartsheet.xlsx")
    data = book.add_worksheet("Data")
    data.write_row(0, 0, ["month", "sales"])
    for row, (month, sales) in enumerate([("Jan", 10), ("Feb", 12), ("Mar", 9)], start=1):
        data.write_row(row, 0, [month, sales])
    data.write_formula(4, 1, "=SUM(B2:B4)", None, 31)
    chart = book.add_chart({"type": "column"})
    chart.add_series({"categories": "=Data!$A$2:$A$4", "values": "=Data!$B$2:$B$4"})
    chart_sheet = book.add_chartsheet("Chart")
    chart_sheet.set_chart(chart)
    notes = book.add_worksheet("Notes")
    notes.write_formula(0, 0, "=Data!B5*2", None, 62)
    notes.write_formula(1, 0, "=Chart!A1", None, "#REF!")
    book.define_name("Notes!Local", "=Notes!$A$1")
    book.close()


if __name__ == "__main__":
    openpyxl_book()
    xlsxwriter_book()
    xlsxwriter_chartsheet_book()
