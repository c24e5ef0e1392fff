import pytest

from gridmint import GridMintError, Workbook

NO_DETAILS = {"source_code": None, "source_id": None, "detail": None}


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_arguments_are_converted_before_the_session_is_reached():
    wb = Workbook.create()
    wb.close()
    # A closed workbook shows that every refusal below comes from conversion.
    for bad in (True, "1", 10**400, None):
        error = error_of(wb.set_number, "Sheet1", "A1", bad)
        assert (error.code, error.kind, error.details) == ("interop.value.number_invalid", "input", NO_DETAILS)
    for call in (lambda: wb.set_logical("Sheet1", "A1", 1), lambda: wb.set_text("Sheet1", "A1", 1),
                 lambda: wb.set_error("Sheet1", "A1", None), lambda: wb.set_blank("Sheet1", 1),
                 lambda: wb.set_formula("Sheet1", "A1", "=1", dynamic_range=1), lambda: wb.add_sheet(b"x"),
                 lambda: wb.rename_sheet("Sheet1", 2), lambda: wb.apply_changes(0, {1, 2})):
        with pytest.raises(TypeError):
            call()
    # The revision is converted before the changes are looked at.
    for bad in (-1, True, 2**64):
        error = error_of(wb.apply_changes, bad, {1, 2})
        assert (error.code, error.kind) == ("interop.session.revision_or_cursor_invalid", "input")
    payload = error_of(wb.apply_changes_v2, 0, [{"kind": "bogus"}])
    assert (payload.code, payload.kind, str(payload)) == ("interop.change.payload_invalid", "input",
                                                          "edit batch payload is invalid")
    assert payload.details["source_code"] is None and " at line 1 column " in payload.details["detail"]
    assert error_of(wb.set_number, "Sheet1", "A1", 1).code == "interop.session.closed"


def values_of(wb, sheet, start, end):
    return [cell["source_value"] for cell in wb.read_range(sheet, start, end)["cells"]]


def test_single_edits():
    wb = Workbook.create()
    assert wb.set_number("Sheet1", "A1", 1) is None
    wb.set_text("sheet1", "A2", "abc")
    wb.set_logical("SHEET1", "A3", True)
    wb.set_error("Sheet1", "A4", "#N/A")
    wb.set_blank("Sheet1", "A5")
    wb.set_formula("Sheet1", "B1", "=A1*2")
    assert values_of(wb, "Sheet1", "A1", "A5") == [
        {"kind": "number", "value": 1.0}, {"kind": "text", "value": "abc"}, {"kind": "logical", "value": True},
        {"kind": "error", "value": "#N/A"}, {"kind": "blank"}]
    assert type(values_of(wb, "Sheet1", "A1", "A1")[0]["value"]) is float
    assert wb.read_range("Sheet1", "B1", "B1")["cells"][0]["formula"] == "=A1*2"

    revision = wb.summary()["semantic_revision"]
    refused = error_of(wb.set_error, "Sheet1", "A4", "#NA")
    assert refused.code == "interop.value.excel_error_invalid"
    assert wb.summary()["semantic_revision"] == revision
    assert values_of(wb, "Sheet1", "A4", "A4") == [{"kind": "error", "value": "#N/A"}]

    assert wb.clear_cell("Sheet1", "A1") is True
    assert wb.clear_cell("Sheet1", "A1") is False
    assert values_of(wb, "Sheet1", "A1", "A1") == [{"kind": "blank"}]
    assert error_of(wb.clear_cell, "Nope", "A1").code == "interop.sheet.not_found"

    first = wb.add_sheet("Data")
    second = wb.add_sheet("More")
    assert type(first) is int and type(second) is int and first != second
    assert wb.rename_sheet("data", "Totals") is None
    assert [sheet["name"] for sheet in wb.summary()["sheets"]] == ["Sheet1", "Totals", "More"]
    assert error_of(wb.rename_sheet, "Missing", "X").code == "interop.sheet.not_found"


RECEIPT_KEYS = ["schema_version", "base_revision", "result_revision", "applied_change_count", "changed_cells",
                "calculation_changed_cells", "created_sheet_ids", "topology_changed",
                "calculation_metadata_changed"]


def test_batch_receipts_and_revision_checks():
    wb = Workbook.create()
    base = wb.summary()["semantic_revision"]
    changes = [
        {"kind": "set_value", "sheet": "Sheet1", "address": "B2", "value": {"kind": "number", "value": 42}},
        {"kind": "set_formula", "sheet": "Sheet1", "address": "C2", "formula": "=B2*2"},
    ]
    receipt = wb.apply_changes(base, changes)
    assert list(receipt) == RECEIPT_KEYS
    assert receipt["schema_version"] == 1 and receipt["base_revision"] == base
    assert receipt["result_revision"] == wb.summary()["semantic_revision"] != base
    assert receipt["applied_change_count"] == 2
    assert {"sheet_id": 1, "sheet_name": "Sheet1", "address": "B2"} in receipt["changed_cells"]
    assert receipt["topology_changed"] is True

    stale = error_of(wb.apply_changes, base, changes)
    assert (stale.code, stale.kind) == ("session.revision_mismatch", "state")
    assert stale.details["detail"] == f"expected={base}, current={receipt['result_revision']}"
    assert wb.summary()["semantic_revision"] == receipt["result_revision"]

    current = receipt["result_revision"]
    assert error_of(wb.apply_changes, current, []).code == "session.edit_batch_empty"
    # The array form of a change is accepted as well.
    array_form = wb.apply_changes(current, [["set_value", "Sheet1", "B3", ["text", "x"]]])
    assert values_of(wb, "Sheet1", "B3", "B3") == [{"kind": "text", "value": "x"}]

    v2 = wb.apply_changes_v2(array_form["result_revision"], [{"kind": "add_sheet", "name": "Totals"}])
    assert list(v2) == RECEIPT_KEYS + ["changed_table_ids"]
    assert v2["schema_version"] == 2 and v2["changed_table_ids"] == []
    assert v2["created_sheet_ids"] == [2]


def test_a_busy_workbook_refuses_quick_calls_at_once():
    import threading
    import time
    wb = Workbook.create()
    # Large enough that writing the package holds the session for a noticeable time.
    wb.apply_changes(wb.summary()["semantic_revision"], [
        {"kind": "set_value", "sheet": "Sheet1", "address": f"A{row}", "value": {"kind": "text", "value": f"{row:0>60}"}}
        for row in range(1, 50001)] + [{"kind": "set_value", "sheet": "Sheet1", "address": "B1",
                                         "value": {"kind": "number", "value": 1}}])
    wb.calculate()
    # Setting B1 to the value it holds is an edit that leaves the revision, so every save stays valid.
    calls = {"set_number": lambda: wb.set_number("Sheet1", "B1", 1), "summary": wb.summary,
             "function_usage": wb.function_usage, "inspect_defined_name": lambda: wb.inspect_defined_name("X")}
    for name, call in calls.items():
        refused = threading.Event()
        unexpected = []

        def save_until_refused():
            # Until the other call has been refused once, or a generous deadline: on a loaded
            # machine many saves can themselves be refused before one holds the session.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if refused.is_set():
                    return
                try:
                    wb.to_bytes()
                except GridMintError as error:  # it, too, is refused while the other call holds the lock
                    if error.code != "interop.session.unavailable":
                        unexpected.append(error.code)
                        return

        saver = threading.Thread(target=save_until_refused)
        saver.start()
        while saver.is_alive() and not refused.is_set():
            try:
                call()
            except GridMintError as error:
                assert (error.code, error.kind, error.details) == ("interop.session.unavailable", "state", NO_DETAILS)
                refused.set()
        saver.join()
        assert unexpected == [], name
        assert refused.is_set(), name
