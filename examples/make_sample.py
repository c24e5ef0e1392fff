"""Writes sales.xlsx, the small workbook the demo opens.

Run once with openpyxl installed (python3 examples/make_sample.py); the result is kept in
the repository so the demo needs nothing but the gridmint package. openpyxl stores the
formulas without cached values, so the demo's first calculation computes every one.
"""

from pathlib import Path

from openpyxl import Workbook

ROWS = [
    ("Notebook", 12, 2.5),
    ("Pencil", 40, 0.35),
    ("Stapler", 3, 7.9),
    ("Folder", 25, 1.2),
    ("Marker", 18, 1.75),
]


def main() -> None:
    book = Workbook()
    sheet = book.active
    sheet.title = "Sales"
    sheet.append(["Item", "Quantity", "Price", "Amount"])
    for row, (item, quantity, price) in enumerate(ROWS, start=2):
        sheet.append([item, quantity, price, f"=B{row}*C{row}"])
    last = len(ROWS) + 1
    sheet.append(["Total", f"=SUM(B2:B{last})", None, f"=SUM(D2:D{last})"])
    sheet.append(["Largest", None, None, f"=MAX(D2:D{last})"])
    sheet.append(["Status", None, None, f'=IF(D{last + 1}>100,"target met","below target")'])
    book.save(Path(__file__).with_name("sales.xlsx"))


if __name__ == "__main__":
    main()
