"""Writes the small packages under tests/data/xlsx/ with two common third-party writers,
so the package reader is checked against archives it did not make itself.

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


if __name__ == "__main__":
    openpyxl_book()
    xlsxwriter_book()
