"""values() and set_values(): ranges as rows of plain Python values, in and out."""

import datetime as dt
import io
import math

import openpyxl
import pytest

from gridmint import GridMintError, Workbook


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def formatted(wb, cells, date_system="excel_1900"):
    """Writes (address, number, format kind, format id) cells, in the given date system."""
    changes = [{"kind": "set_date_system", "date_system": date_system}]
    for address, number, kind, format_id in cells:
        changes.append({"kind": "set_value", "sheet": "Sheet1", "address": address,
                        "value": {"kind": "number", "value": number}})
        changes.append({"kind": "set_number_format", "sheet": "Sheet1", "address": address,
                        "id": format_id, "format_kind": kind})
    wb.apply_changes(wb.summary()["semantic_revision"], changes)


def test_each_kind_of_value_and_what_a_formula_shows():
    wb = Workbook.create()
    wb.set_number("Sheet1", "A1", 2)
    wb.set_text("Sheet1", "B1", "two")
    wb.set_logical("Sheet1", "C1", False)
    wb.set_error("Sheet1", "D1", "#N/A")
    wb.set_formula("Sheet1", "A2", "=A1*3")
    wb.set_formula("Sheet1", "B2", "=1/0")
    wb.set_formula("Sheet1", "C2", '=B1&"!"')
    wb.set_formula("Sheet1", "D2", "=SEQUENCE(2)", dynamic_range="D2:D3")  # spills into D3
    # Before a calculation a formula shows its saved value, and one set here has none.
    assert wb.values("Sheet1", "A2", "D2") == [[None, None, None, None]]
    wb.calculate()
    rows = wb.values("Sheet1")  # the used range, which holds the stored cells: A1:D2
    assert rows == [[2.0, "two", False, "#N/A"], [6.0, "#DIV/0!", "two!", 1.0]]
    assert wb.values("Sheet1", "D2", "D3") == [[1.0], [2.0]]
    assert type(rows[0][0]) is float and type(rows[0][2]) is bool
    # A value edit leaves the calculation behind: the formula's cell shows no stale result.
    wb.set_number("Sheet1", "A1", 5)
    assert wb.values("Sheet1", "A2") == [[None]]
    wb.recalculate()
    assert wb.values("Sheet1", "A2") == [[15.0]]


def test_saved_values_of_an_opened_package():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    sheet["A1"] = 1.5
    sheet["B1"] = "=A1*2"  # openpyxl saves no cached value
    sheet["A3"] = "text"
    buffer = io.BytesIO()
    book.save(buffer)
    wb = Workbook.from_bytes(buffer.getvalue())
    assert wb.values("data") == [[1.5, None], [None, None], ["text", None]]
    wb.calculate()
    assert wb.values("Data", "A1", "B1") == [[1.5, 3.0]]


@pytest.mark.parametrize("start, end, expected", [
    (None, None, [[1.0, None], [None, 4.0]]),                 # the used range, B2:C3
    ("C3", None, [[4.0]]),                                     # one cell
    ("A1", "D4", [[None] * 4, [None, 1.0, None, None], [None, None, 4.0, None], [None] * 4]),
    ("E5", "F5", [[None, None]]),                              # wholly past the used range
])
def test_ranges(start, end, expected):
    wb = Workbook.create()
    wb.set_number("Sheet1", "B2", 1)
    wb.set_number("Sheet1", "C3", 4)
    assert wb.values("Sheet1", start, end) == expected


def test_an_empty_sheet_and_refused_ranges():
    wb = Workbook.create()
    assert wb.values("Sheet1") == []
    assert wb.values("Sheet1", "A1") == [[None]]
    assert error_of(wb.values, "Nope").code == "interop.sheet.not_found"
    assert error_of(wb.values, "Sheet1", "A0").code == "validation.row_out_of_range"
    assert error_of(wb.values, "Sheet1", "B2", "A1").code == "validation.range_start_after_end"
    huge = error_of(wb.values, "Sheet1", "A1", "XFD1048576")
    assert (huge.code, huge.kind) == ("interop.values.range_too_large", "input")
    assert huge.details["detail"] == "max_values_cells: 17179869184 > 10000000"
    with pytest.raises(TypeError):
        wb.values("Sheet1", end="B2")
    with pytest.raises(TypeError):
        wb.values("Sheet1", dates=1)


# (serial, format kind, built-in id, 1900 system, 1904 system)
DATE_CASES = [
    (45000.0, "date", 14, dt.date(2023, 3, 15), dt.date(2027, 3, 16)),
    (45000.75, "date_time", 22, dt.datetime(2023, 3, 15, 18), dt.datetime(2027, 3, 16, 18)),
    (0.5 + 1 / 86400, "time", 21, dt.time(12, 0, 1), dt.time(12, 0, 1)),
    (45000.25, "time", 20, dt.time(6), dt.time(6)),                   # the day is not shown
    (59.0, "date", 14, dt.date(1900, 2, 28), dt.date(1904, 2, 29)),
    (61.0, "date", 14, dt.date(1900, 3, 1), dt.date(1904, 3, 2)),
    # 1900-02-29 and 1900-01-00 are no days of the calendar: the numbers stay.
    (60.0, "date", 14, 60.0, dt.date(1904, 3, 1)),
    (0.0, "date_time", 22, 0.0, dt.datetime(1904, 1, 1)),
    (-1.0, "date", 14, -1.0, -1.0),
    (3e6, "date", 14, 3e6, 3e6),                                      # after 9999-12-31
    (1.5, "duration", 46, 1.5, 1.5),                                  # [h]:mm:ss stays a number
    (2.0, "number", 2, 2.0, 2.0),
    # A time 0.4 microseconds before midnight rounds up to the start of the next day.
    (2 - 0.4e-6 / 86400, "date_time", 22, dt.datetime(1900, 1, 2), dt.datetime(1904, 1, 3)),
    (1 - 0.4e-6 / 86400, "time", 21, dt.time(0), dt.time(0)),
]


@pytest.mark.parametrize("date_system, column", [("excel_1900", 3), ("excel_1904", 4)])
def test_dates_in_both_date_systems(date_system, column):
    wb = Workbook.create()
    cells = [(f"A{row}", case[0], case[1], case[2]) for row, case in enumerate(DATE_CASES, 1)]
    formatted(wb, cells, date_system)
    got = [row[0] for row in wb.values("Sheet1", "A1", f"A{len(DATE_CASES)}", dates=True)]
    expected = [case[column] for case in DATE_CASES]
    assert got == expected
    assert [type(g) for g in got] == [type(e) for e in expected]
    # Without dates=True every one of them is its number.
    assert [row[0] for row in wb.values("Sheet1")] == [case[0] for case in DATE_CASES]


def test_a_formula_under_a_date_format_shows_a_date():
    wb = Workbook.create()
    formatted(wb, [("A1", 1, "date", 14)])
    wb.set_formula("Sheet1", "A1", "=DATE(2024,2,29)")
    wb.calculate()
    assert wb.values("Sheet1", dates=True) == [[dt.date(2024, 2, 29)]]


ROUND_TRIP = [
    [1.5, -0.0, 1e300, "text", "", True, False, None],
    [dt.date(2024, 2, 29), dt.datetime(2023, 3, 15, 18, 30, 15, 250000), dt.time(23, 59, 59, 999999),
     dt.time(0), dt.date(1900, 1, 1), dt.date(1900, 3, 1), dt.datetime(9999, 12, 31, 12), "ünïcødé ✓"],
]


@pytest.mark.parametrize("date_system", ["excel_1900", "excel_1904"])
def test_set_values_round_trips_through_values(date_system):
    wb = Workbook.create()
    wb.apply_changes(wb.summary()["semantic_revision"],
                     [{"kind": "set_date_system", "date_system": date_system}])
    rows = ROUND_TRIP if date_system == "excel_1900" else [
        [v for v in row if not (isinstance(v, dt.date) and v.year == 1900)] for row in ROUND_TRIP]
    revision = wb.summary()["semantic_revision"]
    assert wb.set_values("Sheet1", "B2", rows) is None
    assert wb.summary()["semantic_revision"] == revision + 1  # one edit
    back = wb.values("Sheet1", dates=True)  # the used range starts at B2
    width = len(back[0])  # a blank last in the block stores no cell, so the used range ends before it
    assert back == [(list(row) + [None] * width)[:width] for row in rows]
    assert math.copysign(1, back[0][1]) == -1
    # Saved and opened again, the values and their formats stay.
    reopened = Workbook.from_bytes((wb.calculate(), wb.to_bytes())[1])
    assert reopened.values("Sheet1", dates=True) == back


@pytest.mark.parametrize("value, number, format_id", [
    (1, 1.0, 0),
    (2**60, float(2**60), 0),
    (dt.date(1900, 1, 1), 1.0, 14),
    (dt.date(1900, 2, 28), 59.0, 14),
    (dt.date(1900, 3, 1), 61.0, 14),
    (dt.datetime(2023, 3, 15, 12), 45000.5, 22),
    (dt.datetime(2023, 3, 15, 12, tzinfo=dt.timezone(dt.timedelta(hours=5))), 45000.5, 22),  # wall clock
    (dt.time(6), 0.25, 21),
])
def test_set_values_serials_and_formats(value, number, format_id):
    wb = Workbook.create()
    wb.set_values("Sheet1", "A1", [[value]])
    assert wb.values("Sheet1") == [[number]]
    wb.calculate()
    cell = openpyxl.load_workbook(io.BytesIO(wb.to_bytes()))["Sheet1"]["A1"]
    builtin = {0: "General", 14: "mm-dd-yy", 21: "h:mm:ss", 22: "m/d/yy h:mm"}
    assert cell.number_format == builtin[format_id]


def test_set_values_in_the_1904_system_and_formats_of_the_same_kind():
    wb = Workbook.create()
    formatted(wb, [("A1", 0, "date", 14)], "excel_1904")
    wb.apply_changes(wb.summary()["semantic_revision"], [
        {"kind": "set_value", "sheet": "Sheet1", "address": "B1", "value": {"kind": "text", "value": "x"}},
        {"kind": "set_number_format", "sheet": "Sheet1", "address": "B1", "id": 164,
         "code": "yyyy-mm-dd", "format_kind": "date"}])
    wb.set_values("Sheet1", "A1", [[dt.date(1904, 1, 2), dt.date(2027, 3, 16), dt.datetime(1904, 1, 1, 6)]])
    assert wb.values("Sheet1") == [[1.0, 45000.0, 0.25]]
    wb.calculate()
    sheet = openpyxl.load_workbook(io.BytesIO(wb.to_bytes()))["Sheet1"]
    # A cell whose format is of the value's kind keeps it; another gets the built-in one.
    assert [sheet[a].number_format for a in ("A1", "B1", "C1")] == ["mm-dd-yy", "yyyy-mm-dd", "m/d/yy h:mm"]


def test_set_values_ragged_rows_and_blanks_and_dependents():
    wb = Workbook.create()
    wb.set_values("Sheet1", "A1", [[1, 2, 3], [4], [], [None, "x"]])
    wb.set_formula("Sheet1", "E1", "=SUM(A1:C2)")
    wb.calculate()
    assert wb.values("Sheet1") == [[1.0, 2.0, 3.0, None, 10.0], [4.0, None, None, None, None],
                                   [None] * 5, [None, "x", None, None, None]]
    wb.set_values("Sheet1", "B1", ((20, None),))  # None writes a blank over the 3
    wb.recalculate()
    assert wb.values("Sheet1", "A1", "E1") == [[1.0, 20.0, None, None, 25.0]]
    assert wb.values("Sheet1", "A1", "E1", dates=True) == [[1.0, 20.0, None, None, 25.0]]


def test_set_values_refusals_leave_the_workbook_as_it_was():
    wb = Workbook.create()
    wb.set_number("Sheet1", "A1", 7)
    revision = wb.summary()["semantic_revision"]
    for (sheet, start, rows), code in [
        (("Nope", "A1", [[1]]), "interop.sheet.not_found"),
        (("Sheet1", "A1:B2", [[1]]), "validation.cell_address_invalid"),
        (("Sheet1", "XFD1", [[1, 2]]), "validation.column_out_of_range"),
        (("Sheet1", "A1048576", [[1], [2]]), "validation.row_out_of_range"),
        (("Sheet1", "A1", [[1, math.nan]]), "validation.non_finite_number"),
        (("Sheet1", "A1", [[2, math.inf]]), "validation.non_finite_number"),
        (("Sheet1", "A1", [[dt.date(1899, 12, 31)]]), "interop.value.date_out_of_range"),
        (("Sheet1", "A1", []), "session.edit_batch_empty"),
        (("Sheet1", "A1", [[None] * 1000] * 101), "session.edit_batch_limit_exceeded"),
    ]:
        assert error_of(wb.set_values, sheet, start, rows).code == code, (start, rows[:1])
    assert error_of(wb.set_values, "Sheet1", "A1", [[dt.date(1899, 12, 31)]]).details["detail"] == "1899-12-31"
    for rows in ("ab", [[1], "ab"], [[object()]], [[1 + 2j]], [1, 2], None):
        with pytest.raises(TypeError):
            wb.set_values("Sheet1", "A1", rows)
    with pytest.raises(OverflowError):
        wb.set_values("Sheet1", "A1", [[10**400]])
    assert wb.summary()["semantic_revision"] == revision
    assert wb.values("Sheet1") == [[7.0]]


def test_set_values_1904_refuses_days_before_its_first():
    wb = Workbook.create()
    wb.apply_changes(wb.summary()["semantic_revision"],
                     [{"kind": "set_date_system", "date_system": "excel_1904"}])
    assert error_of(wb.set_values, "Sheet1", "A1", [[dt.date(1903, 12, 31)]]).code == \
        "interop.value.date_out_of_range"
    wb.set_values("Sheet1", "A1", [[dt.date(1904, 1, 1)]])
    assert wb.values("Sheet1", dates=True) == [[dt.date(1904, 1, 1)]]
