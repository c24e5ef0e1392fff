#!/usr/bin/env python3
"""A sales report workbook, the mixed workload of bench/peers.py, written with xlsxwriter.

    python3 sales_workbook.py OUT.xlsx [--rows N]

Sheets:
  Data      N rows (10,000 by default) of a date, a region, a product code and a quantity,
            and per row eight formulas: the unit price by VLOOKUP, the category by XLOOKUP,
            the amount by INDEX/MATCH, the month's end by EOMONTH, a product code built with
            LEFT/MID/TEXT, a month key from YEAR/MONTH, the WEEKDAY and a size class from
            an IF chain (the lookups under IFERROR: one product in a hundred is not priced)
  Prices    5,000 product codes with a price and a category (values)
  Summary   8 regions x 24 months of SUMIFS, COUNTIFS and AVERAGEIFS over the Data columns
            (576 formulas) with row and column totals (96; the SUMIFS block's row totals by
            SUMIF over the region's amounts)
  Products  the first 907 products, each with COUNTIF of its sales over Data

8 N + 1,579 formulas: 81,579 at 10,000 rows. Needs xlsxwriter (bench/peers.py runs it in
its own virtual environment).
"""

import argparse

REGIONS = ["North", "South", "East", "West", "Central", "Coastal", "Mountain", "Islands"]
PRODUCTS = 5_000
PRODUCT_ROWS = 907
MONTHS = 24
FIRST_DAY = 45_292  # 2024-01-01 in the 1900 date system


def month_ends() -> list:
    """The serials of the last days of the 24 months from January 2024."""
    import datetime

    first = datetime.date(2024, 1, 1).toordinal()
    ends = []
    for m in range(1, MONTHS + 1):
        year, month = 2024 + m // 12, m % 12 + 1
        ends.append(FIRST_DAY + datetime.date(year, month, 1).toordinal() - first - 1)
    return ends


def formula_count(rows: int) -> int:
    return 8 * rows + MONTHS * len(REGIONS) * 3 + 3 * (len(REGIONS) + MONTHS) + PRODUCT_ROWS


def write(path: str, rows: int = 10_000) -> None:
    import xlsxwriter

    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    date_format = book.add_format({"num_format": "yyyy-mm-dd"})
    data = book.add_worksheet("Data")
    prices = book.add_worksheet("Prices")
    summary = book.add_worksheet("Summary")
    products = book.add_worksheet("Products")
    last = rows + 1
    price_rows = f"Prices!$A$2:$A${PRODUCTS + 1}"

    headers = ["Date", "Region", "Product", "Quantity", "Price", "Category", "Amount", "Month",
               "Code", "MonthKey", "Weekday", "Size"]
    for column, header in enumerate(headers):
        data.write_string(0, column, header)
    for row in range(1, last):
        n = row + 1
        data.write_number(row, 0, FIRST_DAY + (row * 37) % 730, date_format)
        data.write_string(row, 1, REGIONS[(row * 5 + row // 7) % len(REGIONS)])
        product = (row * 7_919) % PRODUCTS + 1
        # One row in a hundred sells a product the price table lacks.
        data.write_string(row, 2, f"{'Q' if row % 100 == 0 else 'P'}{product:04d}")
        data.write_number(row, 3, 1 + (row * 13) % 50)
        data.write_formula(row, 4, f"=IFERROR(VLOOKUP(C{n},Prices!$A$2:$C${PRODUCTS + 1},2,FALSE),0)")
        data.write_formula(row, 5, f'=XLOOKUP(C{n},{price_rows},Prices!$C$2:$C${PRODUCTS + 1},"none")')
        data.write_formula(
            row, 6, f"=IFERROR(INDEX(Prices!$B$2:$B${PRODUCTS + 1},MATCH(C{n},{price_rows},0))*D{n},0)")
        data.write_formula(row, 7, f"=EOMONTH(A{n},0)")
        data.write_formula(row, 8, f'=LEFT(C{n},1)&"-"&MID(C{n},2,2)&"-"&TEXT(D{n},"000")')
        data.write_formula(row, 9, f"=YEAR(H{n})*100+MONTH(H{n})")
        data.write_formula(row, 10, f"=WEEKDAY(A{n},2)")
        data.write_formula(
            row, 11, f'=IF(G{n}>1000,"large",IF(G{n}>250,"medium",IF(G{n}>0,"small","none")))')

    prices.write_string(0, 0, "Product")
    prices.write_string(0, 1, "Price")
    prices.write_string(0, 2, "Category")
    for row in range(1, PRODUCTS + 1):
        prices.write_string(row, 0, f"P{row:04d}")
        prices.write_number(row, 1, round(1 + (row * 37) % 997 / 10, 2))
        prices.write_string(row, 2, f"Cat{row % 20:02d}")

    amounts = f"Data!$G$2:$G${last}"
    regions = f"Data!$B$2:$B${last}"
    months = f"Data!$H$2:$H${last}"
    # Each criterion is the block's region in column A and its month in the header row.
    blocks = [
        ("SUMIFS", lambda region, month: f"=SUMIFS({amounts},{regions},{region},{months},{month})"),
        ("COUNTIFS", lambda region, month: f"=COUNTIFS({regions},{region},{months},{month})"),
        ("AVERAGEIFS",
         lambda region, month: f"=AVERAGEIFS({amounts},{regions},{region},{months},{month})"),
    ]
    ends = month_ends()
    total_column = 1 + MONTHS
    row = 0
    for title, make in blocks:
        first_row = row + 2  # the block's first region row, 1-based
        summary.write_string(row, 0, title)
        for m, end in enumerate(ends):
            summary.write_number(row, 1 + m, end, date_format)
        summary.write_string(row, total_column, "Total")
        for r, region in enumerate(REGIONS):
            n = first_row + r
            summary.write_string(n - 1, 0, region)
            for m in range(MONTHS):
                letter = _letters(2 + m)
                summary.write_formula(n - 1, 1 + m, make(f"$A{n}", f"{letter}${first_row - 1}"))
            total = (f"=SUMIF({regions},$A{n},{amounts})" if title == "SUMIFS"
                     else f"=SUM(B{n}:{_letters(1 + MONTHS)}{n})")
            summary.write_formula(n - 1, total_column, total)
        totals = first_row + len(REGIONS)
        summary.write_string(totals - 1, 0, "Total")
        for m in range(MONTHS):
            letter = _letters(2 + m)
            summary.write_formula(totals - 1, 1 + m,
                                  f"=SUM({letter}{first_row}:{letter}{totals - 1})")
        row = totals + 1

    products.write_string(0, 0, "Product")
    products.write_string(0, 1, "Sales")
    for row in range(1, PRODUCT_ROWS + 1):
        products.write_string(row, 0, f"P{row:04d}")
        products.write_formula(row, 1, f"=COUNTIF(Data!$C$2:$C${last},A{row + 1})")
    book.close()


def _letters(index: int) -> str:
    """The letters of a 1-based column number."""
    letters = ""
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path")
    parser.add_argument("--rows", type=int, default=10_000, help="data rows")
    args = parser.parse_args()
    write(args.path, args.rows)
    print(f"{args.path}: {args.rows} data rows, {formula_count(args.rows)} formulas")


if __name__ == "__main__":
    main()
