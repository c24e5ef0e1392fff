import json
import threading

import pytest

from gridmint import GridMintError, Workbook

REPORT_KEYS = ["schema_version", "cursor", "base_revision", "result_revision", "mode", "reason", "dirty_count",
               "evaluated_count", "parsed_formula_count", "changed_cells", "removed_materialized_cells"]


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def calculated(wb, sheet, address):
    return wb.read_range(sheet, address, address)["cells"][0]["calculated"]


def test_option_checks_in_their_order():
    wb = Workbook.create()
    cases = [
        (wb.calculate, {"arithmetic_semantics": "EXCEL_NEAR_ZERO"}, "interop.calculation.arithmetic_semantics_invalid"),
        (wb.calculate, {"financial_solver_semantics": "fast"}, "interop.calculation.financial_solver_semantics_invalid"),
        (wb.calculate, {"today_serial": True}, "interop.value.number_invalid"),
        (wb.calculate, {"now_serial": "45000"}, "interop.value.number_invalid"),
        (wb.calculate, {"random_seed": -1}, "interop.calculation.random_seed_invalid"),
        (wb.calculate, {"random_seed": 2**64}, "interop.calculation.random_seed_invalid"),
        (wb.recalculate, {"random_seed": True}, "interop.calculation.random_seed_invalid"),
        (wb.calculate, {"random_seed": 1.0}, "interop.calculation.random_seed_invalid"),
        # The mode is tested first, then the serials, then the words.
        (wb.recalculate, {"mode": "Full", "today_serial": True}, "interop.calculation.mode_invalid"),
        (wb.recalculate, {"today_serial": True, "arithmetic_semantics": "x"}, "interop.value.number_invalid"),
        (wb.calculate, {"today_serial": float("inf")}, "validation.non_finite_number"),
    ]
    for method, options, code in cases:
        assert error_of(method, **options).code == code, options
    for options in ({"mode": None}, {"arithmetic_semantics": 0}, {"financial_solver_semantics": None}):
        with pytest.raises(TypeError):
            wb.recalculate(**options)
    assert wb.calculation_active() is False


def test_build_calculate_save_and_reopen_in_openpyxl(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    wb = Workbook.create()
    data = wb.add_sheet("Data")
    wb.set_number("Data", "A1", 1)
    wb.set_number("Data", "A2", 2.5)
    wb.set_formula("Data", "A3", "=A1+2")
    wb.set_formula("Sheet1", "B1", '=IF(Data!A3=3,"three","other")')
    wb.set_formula("Sheet1", "B2", "=TODAY()")
    summary = wb.calculate(today_serial=45000)
    assert list(summary) == ["schema_version", "semantic_revision", "formula_count", "value_count",
                             "unavailable_count", "materialized_cell_count"]
    assert summary["formula_count"] == 3 and summary["unavailable_count"] == 0
    three = calculated(wb, "Data", "A3")
    assert three == {"kind": "value", "value": {"kind": "number", "value": 3.0}}
    assert type(three["value"]["value"]) is float
    assert calculated(wb, "Sheet1", "B1")["value"] == {"kind": "text", "value": "three"}
    assert calculated(wb, "Sheet1", "B2")["value"] == {"kind": "number", "value": 45000.0}

    path = tmp_path / "built.xlsx"
    report = wb.save(path)
    assert report["complete"] is True and len(report["output_sha256"]) == 64
    assert error_of(wb.save, path).kind in ("write", "input")  # an existing file is kept
    assert wb.save(path, replace_existing=True)["output_sha256"] == report["output_sha256"]
    assert wb.to_bytes()[:4] == b"PK\x03\x04"
    assert data == wb.summary()["sheets"][1]["id"]

    formulas = openpyxl.load_workbook(path)
    values = openpyxl.load_workbook(path, data_only=True)
    assert formulas.sheetnames == ["Sheet1", "Data"]
    assert [formulas["Data"][a].value for a in ("A1", "A2", "A3")] == [1, 2.5, "=A1+2"]
    assert formulas["Sheet1"]["B1"].value == '=IF(Data!A3=3,"three","other")'
    assert values["Data"]["A3"].value == 3
    assert values["Sheet1"]["B1"].value == "three"


def test_package_from_openpyxl_is_calculated_saved_and_reopened(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Prices"
    for row, (quantity, price) in enumerate([(2, 1.5), (4, 0.25), (1, 10)], start=1):
        sheet.cell(row, 1, quantity)
        sheet.cell(row, 2, price)
        sheet.cell(row, 3, f"=A{row}*B{row}")
    sheet["C4"] = "=SUM(C1:C3)"
    source = tmp_path / "source.xlsx"
    book.save(source)

    with Workbook.open_path(source) as wb:
        wb.calculate()
        assert calculated(wb, "Prices", "C4")["value"] == {"kind": "number", "value": 14.0}
        wb.set_number("Prices", "A3", 3)
        report = wb.recalculate()
        assert report["mode"] == "incremental"
        target = tmp_path / "saved.xlsx"
        wb.save(target)
    values = openpyxl.load_workbook(target, data_only=True)["Prices"]
    assert [values[f"C{row}"].value for row in range(1, 5)] == [3, 1, 30, 34]
    assert openpyxl.load_workbook(target)["Prices"]["C4"].value == "=SUM(C1:C3)"
    with Workbook.open_path(target) as reopened:
        assert reopened.summary()["sheets"][0]["cell_count"] == 10  # A1:C3 and C4


def test_recalculation_report_and_change_feed():
    wb = Workbook.create()
    wb.set_number("Sheet1", "A1", 1)
    wb.set_formula("Sheet1", "B1", "=A1*10")
    wb.set_formula("Sheet1", "C1", "=A1+B1")
    first = wb.recalculate()
    assert list(first) == REPORT_KEYS
    assert (first["mode"], first["reason"]) == ("full", "initial_calculation")

    wb.set_number("Sheet1", "A1", 2)
    second = wb.recalculate(mode="incremental")
    assert second["mode"] == "incremental" and second["evaluated_count"] == 2
    by_address = {changed["cell"]["address"]: changed for changed in second["changed_cells"]}
    assert by_address["B1"] == {
        "cell": {"sheet_id": 1, "sheet_name": "Sheet1", "address": "B1"}, "origin": "direct_formula",
        "anchor": None, "range": None, "result": {"kind": "value", "value": {"kind": "number", "value": 20.0}}}
    assert by_address["C1"]["result"]["value"]["value"] == 22.0

    feed = wb.changes_since()
    assert feed["deltas"] == [first, second]
    assert wb.changes_since(first["cursor"])["deltas"] == [second]
    # A report read back from its JSON text is the same dictionary.
    assert json.loads(json.dumps(second)) == second


def wait_until_active(wb, thread):
    """Whether the calculation running on `thread` was seen registered before the thread ended.

    Waits on the workbook's own answer, not on the clock: a request is active from its
    registration until its results are installed, and a cancel made in that span always
    lands."""
    while thread.is_alive():
        try:
            if wb.calculation_active():
                return True
        except GridMintError as busy:  # a locked phase of the other thread
            assert busy.code == "interop.session.unavailable"
    return False


def test_cancelling_a_running_recalculation():
    wb = Workbook.create()
    # Uncancelled, these take seconds; the cancel follows the first answer that the
    # recalculation is active, one call later.
    changes = [{"kind": "set_formula", "sheet": "Sheet1", "address": f"A{row}",
                "formula": "=SUM(SEQUENCE(1000,1000))"} for row in range(1, 401)]
    wb.apply_changes(wb.summary()["semantic_revision"], changes)
    outcome = {}

    def run():
        try:
            outcome["report"] = wb.recalculate()
        except GridMintError as error:
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    assert wait_until_active(wb, thread), f"the recalculation never became active: {outcome}"
    cancelled = wb.cancel_calculation()
    thread.join()
    assert cancelled, "the recalculation ended before it could be cancelled"
    assert "report" not in outcome
    assert (outcome["error"].code, outcome["error"].kind) == ("session.cancelled", "state")
    assert wb.calculation_active() is False
    assert wb.changes_since()["deltas"] == []
    assert calculated(wb, "Sheet1", "A1") is None


def test_financial_solver_option_reaches_the_solvers():
    wb = Workbook.create()
    wb.set_formula("Sheet1", "A1", "=RATE(360,-1000,100000)")
    wb.set_formula("Sheet1", "A2", "=RATE(12,-100,1000)")
    # A double root at 0, which Newton's method nears only linearly: the looser tolerance
    # of the default settings stops farther from it.
    wb.set_formula("Sheet1", "A3", "=IRR({1,-2,1})")
    wb.calculate()
    # Both settings find the long annuity's root, the short one's as well.
    assert calculated(wb, "Sheet1", "A1")["value"]["value"] == pytest.approx(0.0096892458, abs=1e-7)
    assert calculated(wb, "Sheet1", "A2")["value"]["value"] == pytest.approx(0.0292285408, abs=1e-9)
    budget = calculated(wb, "Sheet1", "A3")["value"]["value"]
    wb.calculate(financial_solver_semantics="extended_search")
    assert calculated(wb, "Sheet1", "A1")["value"]["value"] == pytest.approx(0.0096892458, abs=1e-9)
    extended = calculated(wb, "Sheet1", "A3")["value"]["value"]
    assert abs(extended) * 5 < abs(budget) < 1e-6


def test_scalar_functions_apply_element_by_element_over_arrays():
    import math

    wb = Workbook.create()
    for row, value in enumerate([1, 2, 3, 4], start=1):
        wb.set_number("Sheet1", f"A{row}", value)
    wb.set_number("Sheet1", "B1", 2022)
    wb.set_number("Sheet1", "B2", 2023)
    number = lambda x: {"kind": "number", "value": x}  # noqa: E731
    cases = [
        # formula, its dynamic range, the values down the range
        ("=SIN(A1:A2)", "D1:D2", [number(math.sin(1)), number(math.sin(2))]),
        ("=DATE(B1:B2,1,1)", "H1:H2", [number(44562.0), number(44927.0)]),
        ("=IFERROR({10;20}/{2;0},\"x\")", "E1:E2", [number(5.0), {"kind": "text", "value": "x"}]),
        ("=IF(A1:A4>2,SIN(A1:A4),COS(A1:A4))", "F1:F4",
         [number(math.cos(1)), number(math.cos(2)), number(math.sin(3)), number(math.sin(4))]),
    ]
    for formula, dynamic_range, _ in cases:
        wb.set_formula("Sheet1", dynamic_range.split(":")[0], formula, dynamic_range=dynamic_range)
    # Implicit intersection keeps a formula to one value: row 2 meets A2 and B2. Entered
    # without it, the formula spills.
    wb.set_formula("Sheet1", "G2", "=SIN(@A1:A4)")
    wb.set_formula("Sheet1", "I2", "=DATE(@B1:B2,1,1)")
    wb.set_formula("Sheet1", "K1", "=SIN(A1:A2)")
    wb.calculate()
    for formula, dynamic_range, expected in cases:
        first, last = dynamic_range.split(":")
        got = [cell["calculated"]["value"] for cell in wb.read_range("Sheet1", first, last)["cells"]]
        assert got == expected, formula
    assert calculated(wb, "Sheet1", "G2")["value"] == number(math.sin(2))
    assert calculated(wb, "Sheet1", "I2")["value"] == number(44927.0)
    assert calculated(wb, "Sheet1", "G3") is None
    assert [cell["calculated"]["value"] for cell in wb.read_range("Sheet1", "K1", "K2")["cells"]] \
        == [number(math.sin(1)), number(math.sin(2))]
