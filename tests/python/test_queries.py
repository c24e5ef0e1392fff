import json
import threading

import pytest

from gridmint import GridMintError, Workbook

NO_DETAILS = {"source_code": None, "source_id": None, "detail": None}


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def define_names(wb, definitions, scope_sheet=None):
    wb.apply_changes(wb.summary()["semantic_revision"], [
        {"kind": "set_defined_name", "name": name, "scope_sheet": scope_sheet, "formula": formula, "hidden": False}
        for name, formula in definitions.items()])


def span(start_id, start_name, end_id, end_name):
    return {"start_sheet_id": start_id, "start_sheet_name": start_name, "end_sheet_id": end_id,
            "end_sheet_name": end_name}


# Sheets: 1 Sheet1, 2 Data, 3 More.
DEFINED_NAMES = [
    # (name, definition, expected result after schema_version)
    ("Box", "=Sheet1!$A$1:$B$2", {"kind": "rectangular", "sheet_id": 1, "sheet_name": "Sheet1", "range": "A1:B2"}),
    ("Corner", "=Data!$C$3", {"kind": "rectangular", "sheet_id": 2, "sheet_name": "Data", "range": "C3:C3"}),
    ("Span", "=Sheet1:More!$A$1:$B$2",
     {"kind": "three_dimensional", "sheet_span": span(1, "Sheet1", 3, "More"), "range": "A1:B2"}),
    ("Areas", "=(Data!$A$1:$A$2,Sheet1:Data!$B$2)",
     {"kind": "non_rectangular", "areas": [
         {"kind": "rectangular", "sheet_id": 2, "sheet_name": "Data", "range": "A1:A2"},
         {"kind": "three_dimensional", "sheet_span": span(1, "Sheet1", 2, "Data"), "range": "B2:B2"}]}),
    ("Rate", "=0.25", {"kind": "constant", "formula": "=0.25"}),
    ("Moving", "=OFFSET(Sheet1!$A$1,0,0,2,2)",
     {"kind": "dynamic_formula", "dynamic_kind": "offset", "formula": "=OFFSET(Sheet1!$A$1,0,0,2,2)"}),
    ("Outside", "=[Book2.xlsx]Sheet1!$A$1",
     {"kind": "external_reference", "locator": None, "workbook": "Book2.xlsx", "sheet": "Sheet1",
      "sheet_end": None, "target_kind": "reference", "target_text": "$A$1"}),
    ("Loop", "=Loop", {"kind": "invalid", "reason": "circular_reference", "detail": "Loop"}),
    ("Sum", "=Sheet1!$A$1+1", {"kind": "unsupported", "reason": "non_reference_expression",
                                "detail": "Sheet1!$A$1+1"}),
]


def test_defined_name_kinds():
    wb = Workbook.create()
    wb.add_sheet("Data")
    wb.add_sheet("More")
    define_names(wb, {name: definition for name, definition, _ in DEFINED_NAMES})
    for name, _, expected in DEFINED_NAMES:
        result = wb.inspect_defined_name(name)
        assert result == {"schema_version": 1, **expected}, name
        # Key order is part of the result's layout.
        assert list(result) == ["schema_version", *expected], name
    # An unknown name is no failure; it has no keys beyond its kind.
    assert list(wb.inspect_defined_name("Nowhere").items()) == [("schema_version", 1), ("kind", "not_found")]
    # Sheet names are the current ones.
    wb.rename_sheet("Data", "Facts")
    assert wb.inspect_defined_name("corner")["sheet_name"] == "Facts"


def test_defined_name_seen_from_a_current_sheet():
    wb = Workbook.create()
    wb.add_sheet("Data")
    define_names(wb, {"Box": "=Sheet1!$A$1:$B$2"})
    define_names(wb, {"Local": "=Data!$D$4"}, scope_sheet="Data")
    assert wb.inspect_defined_name("Local")["kind"] == "not_found"
    # The current sheet is matched without regard to letter case.
    assert wb.inspect_defined_name("Local", current_sheet="DATA")["range"] == "D4:D4"
    assert wb.inspect_defined_name("Box", current_sheet=None) == wb.inspect_defined_name("Box")
    # A missing current sheet fails before the name is looked at, also for a workbook-scoped name.
    missing = error_of(wb.inspect_defined_name, "Box", current_sheet="Missing")
    assert (missing.code, missing.kind) == ("interop.sheet.not_found", "input")
    for call in (lambda: wb.inspect_defined_name(1), lambda: wb.inspect_defined_name("Box", current_sheet=1),
                 lambda: wb.inspect_defined_name("Box", "Data")):
        with pytest.raises(TypeError):
            call()


def test_function_usage():
    wb = Workbook.create()
    assert wb.function_usage() == {"schema_version": 1, "formula_count": 0, "parsed_formula_count": 0,
                                   "unparsed_formula_count": 0, "entries": []}
    wb.set_number("Sheet1", "A1", 2)
    wb.set_formula("Sheet1", "B1", "=SUM(A1,ABS(A1))+SUM(A1)")
    wb.set_formula("Sheet1", "B2", "=NOTAFUNCTION(A1)+SUM(1)")
    wb.set_formula("Sheet1", "B3", "=SUM(")
    usage = wb.function_usage()
    assert list(usage) == ["schema_version", "formula_count", "parsed_formula_count", "unparsed_formula_count",
                           "entries"]
    assert (usage["formula_count"], usage["parsed_formula_count"], usage["unparsed_formula_count"]) == (3, 2, 1)
    entries = {entry["name"]: entry for entry in usage["entries"]}
    assert [entry["name"] for entry in usage["entries"]] == ["ABS", "NOTAFUNCTION", "SUM"]
    assert list(entries["SUM"]) == ["name", "supported", "call_count", "formula_count", "sample_cells"]
    assert (entries["SUM"]["supported"], entries["SUM"]["call_count"], entries["SUM"]["formula_count"]) == (True, 3, 2)
    assert entries["NOTAFUNCTION"]["supported"] is False
    assert entries["ABS"]["sample_cells"] == [{"sheet_id": 1, "sheet_name": "Sheet1", "address": "B1"}]
    with pytest.raises(TypeError):
        wb.function_usage(1)


def target_workbook():
    wb = Workbook.create()
    wb.set_number("Sheet1", "A1", 2)
    wb.set_formula("Sheet1", "B1", "=A1*3")
    wb.set_formula("Sheet1", "B2", "=1/0")
    wb.set_formula("Sheet1", "B3", "=NOTAFUNCTION(1)")
    wb.set_text("Sheet1", "C1", "x")
    return wb


def test_calculate_targets_matches_the_calculated_cells():
    wb = target_workbook()
    result = wb.calculate_targets([{"sheet": "Sheet1", "start": "B1", "end": "B3"}, ["sheet1", "C1"]])
    assert result["schema_version"] == 1
    assert result["limits"] == {"max_targets": 1024, "max_result_cells": 10000, "max_evaluated_cells": 100000}
    # One entry per cell, by sheet, row and column.
    assert [cell["cell"]["address"] for cell in result["cells"]] == ["B1", "C1", "B2", "B3"]
    assert result["cells"][0]["result"] == {"kind": "value", "value": {"kind": "number", "value": 6.0}}
    assert type(result["cells"][0]["result"]["value"]["value"]) is float
    # Nothing is installed: the workbook has still no calculation and no delta.
    assert wb.read_range("Sheet1", "B1", "B1")["cells"][0]["calculated"] is None
    assert wb.changes_since()["deltas"] == [] and wb.calculation_active() is False

    # The report's records are the ones the directly built dictionaries carry.
    wb.calculate()
    # A literal cell has no calculated result of its own in a page; its value is its source value.
    read = {cell["address"]: cell["calculated"] or {"kind": "value", "value": cell["source_value"]}
            for cell in wb.read_range("Sheet1", "A1", "C3")["cells"]}
    for target in result["cells"]:
        assert target["cell"]["sheet_id"] == 1 and target["cell"]["sheet_name"] == "Sheet1"
        assert target["result"] == read[target["cell"]["address"]], target
    assert read["B2"] == {"kind": "value", "value": {"kind": "error", "value": "#DIV/0!"}}
    assert read["B3"]["kind"] == "unavailable" and read["B3"]["detail"] == "NOTAFUNCTION"
    again = wb.calculate_targets([["Sheet1", "B1", "B3"]], limits=None, today_serial=45000)
    assert again["calculation_options"]["today_serial"] == 45000.0
    assert json.loads(json.dumps(again)) == again


def test_calculate_targets_refusals():
    wb = target_workbook()
    cases = [
        # (targets, options, code, text the detail holds)
        ([["Sheet1", "B1"]], {"mode": "full"}, "interop.calculation.target.invalid_payload", "unknown field `mode`"),
        ([["Sheet1", "B1"]], {"arithmetic_semantics": "IEEE_754"}, "interop.calculation.target.invalid_payload",
         "`excel_near_zero` or `ieee_754`"),
        ([["Sheet1", "B1"]], {"today_serial": {1}}, "interop.calculation.target.invalid_payload",
         "not JSON serializable"),
        ([["Sheet1"]], {}, "interop.calculation.target.invalid_payload", "invalid length 1"),
        ([["Sheet1", "B1"]], {"limits": {"max_targets": 0}}, "calculation.target.invalid_limits", None),
        ([["Sheet1", "B1"], ["Sheet1", "B2"]], {"limits": {"max_targets": 1}},
         "calculation.target.target_limit_exceeded", None),
        ([["Nope", "B1"]], {}, "interop.sheet.not_found", None),
    ]
    for targets, options, code, detail in cases:
        error = error_of(wb.calculate_targets, targets, **options)
        assert error.code == code, (targets, options)
        if detail is not None:
            assert detail in error.details["detail"], (options, error.details)
    # A limits record with only some fields takes the defaults for the others.
    limits = wb.calculate_targets([["Sheet1", "B1"]], limits={"max_targets": 5})["limits"]
    assert limits == {"max_targets": 5, "max_result_cells": 10000, "max_evaluated_cells": 100000}
    assert wb.calculate_targets(targets=[["Sheet1", "B1"]])["cells"][0]["cell"]["address"] == "B1"
    for call in (lambda: wb.calculate_targets(), lambda: wb.calculate_targets([], []),
                 lambda: wb.calculate_targets([], targets=[])):
        with pytest.raises(TypeError):
            call()
    assert wb.calculation_active() is False


@pytest.mark.parametrize("stop", ["cancel", "close"])
def test_calculate_targets_stopped_from_another_thread(stop):
    wb = Workbook.create()
    wb.apply_changes(wb.summary()["semantic_revision"], [
        {"kind": "set_formula", "sheet": "Sheet1", "address": f"A{row}", "formula": "=SUM(SEQUENCE(1000,1000))"}
        for row in range(1, 101)])
    outcome = {}

    def run():
        try:
            outcome["result"] = wb.calculate_targets([["Sheet1", "A1", "A100"]])
        except GridMintError as error:
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    # Waits on the workbook's own answer, not on the clock: the request is active from its
    # registration until its results are installed, and is stopped at the first answer that
    # it is, one call later. Uncancelled, the hundred sums take far longer than that.
    active = False
    while not active and thread.is_alive():
        try:
            active = wb.calculation_active()
        except GridMintError as busy:  # a locked phase of the other thread
            assert busy.code == "interop.session.unavailable"
    assert active, f"the targeted calculation never became active: {outcome}"
    stopped = wb.cancel_calculation() if stop == "cancel" else (wb.close() or True)
    thread.join()
    assert stopped, "the targeted calculation ended before it could be stopped"
    assert "result" not in outcome
    expected = "calculation.target.cancelled" if stop == "cancel" else "interop.session.closed"
    assert (outcome["error"].code, outcome["error"].details) == (expected, NO_DETAILS)
    if stop == "cancel":
        assert wb.calculation_active() is False
        assert wb.calculate_targets([["Sheet1", "A1"]])["cells"][0]["result"]["kind"] == "value"


def test_preview_reports_carry_the_records_of_the_dictionaries():
    def calculated_workbook():
        wb = Workbook.create()
        wb.set_number("Sheet1", "A1", 1)
        wb.set_formula("Sheet1", "B1", "=A1*2")
        wb.calculate()
        return wb

    batch = [{"kind": "set_value", "sheet": "Sheet1", "address": "A1", "value": {"kind": "number", "value": 5}},
             {"kind": "add_sheet", "name": "Extra"}]
    applied, previewed = calculated_workbook(), calculated_workbook()
    base = previewed.summary()
    receipt = applied.apply_changes(base["semantic_revision"], batch)
    preview = previewed.preview_changes(base["semantic_revision"], batch)
    assert preview["report"]["base_fingerprint"] == base["fingerprint"]
    commit = previewed.commit_preview(preview["preview_id"])
    after = previewed.summary()

    # The same receipt, built directly by apply_changes and read from the commit's JSON; only
    # the cells of the follow-up calculation belong to the commit alone.
    def without_calculated(edit):
        return {key: value for key, value in edit.items() if key != "calculation_changed_cells"}
    assert list(commit["edit"]) == list(receipt)
    assert without_calculated(commit["edit"]) == without_calculated(receipt)
    assert without_calculated(preview["report"]["edit_receipt"]) == without_calculated(receipt)
    assert commit["result_fingerprint"] == after["fingerprint"] == applied.summary()["fingerprint"]
    assert commit["edit"]["result_revision"] == after["semantic_revision"]
    # The installed delta is the last one of the change feed.
    assert previewed.changes_since()["deltas"][-1] == commit["calculation_delta"]
    changed = {cell["cell"]["address"]: cell for cell in commit["calculation_delta"]["changed_cells"]}
    assert changed["B1"]["result"] == previewed.read_range("Sheet1", "B1", "B1")["cells"][0]["calculated"]
