# The dictionaries laid out directly from the engine's records, against the contract's
# JSON form of the same records: the JSON reports that embed them, and the page text.
import gc
import json

from gridmint import Workbook
from packages import one_sheet_package

SHEET = "Données"


def typed(value):
    """The value with its types and key orders made part of ==, which ignores both (2 == 2.0, True == 1)."""
    if isinstance(value, dict):
        return ("dict", [(key, typed(item)) for key, item in value.items()])
    if isinstance(value, list):
        return ("list", [typed(item) for item in value])
    return (type(value).__name__, value)


def package(sheet_name, cells):
    """A one-sheet package; `cells` maps an address to the rest of its <c> element."""
    rows = {}
    for address, rest in cells.items():
        rows.setdefault(int(address.lstrip("ABCDEFGHIJKLMNOPQRSTUVWXYZ")), []).append(f'<c r="{address}"{rest}</c>')
    sheet_data = "".join(f'<row r="{row}">{"".join(rows[row])}</row>' for row in sorted(rows))
    return one_sheet_package(sheet_data, sheet_name=sheet_name)


# Every kind of source value and state, and every kind of result and origin but the spill,
# which set_formula adds: literals (number, text with quotes, a backslash and letters
# outside ASCII, logical, error), formulas with a saved, an invalid or no cached value, a
# legacy array over D1:D2, an unsupported function (unavailable with a detail) and a
# circular reference (unavailable without one).
CELLS = {
    "A1": '><v>2</v>',
    "B1": '><f>A1*2</f><v>4</v>',
    "D1": '><f t="array" ref="D1:D2">A1:A2&amp;"!"</f><v>2!</v>',
    "A2": ' t="inlineStr"><is><t>say "hi" \\ é 😀</t></is>',
    "B2": '><f>A2</f>',
    "C2": ' t="b"><v>1</v>',
    "A3": '><f>1/0</f><v>zzz</v>',
    "B3": '><f>NOTAFUNCTION(1)</f>',
    "C3": '><f>C3</f>',
    "D3": ' t="e"><v>#N/A</v>',
}


def fixture_workbook():
    wb = Workbook.from_bytes(package(SHEET, CELLS))
    wb.set_formula(SHEET, "E1", "=SEQUENCE(2)", dynamic_range="E1:E2")
    return wb


# B1:C3 of A1:E3, as the contract's JSON text of the page.
PAGE_JSON = (
    '{"schema_version":1,"sheet":"Données","start":"A1","end":"E3",'
    '"total_cells":15,"offset":1,"next_offset":13,"cells":['
    '{"address":"B1","formula":"=A1*2"'
    ',"source_value":{"kind":"number","value":4.0},"source_value_state":"saved"'
    ',"calculated":{"kind":"value","value":{"kind":"number","value":4.0}}},'
    '{"address":"C1","formula":null'
    ',"source_value":{"kind":"blank"},"source_value_state":"literal"'
    ',"calculated":null},'
    '{"address":"D1","formula":"=A1:A2&\\"!\\""'
    ',"source_value":{"kind":"blank"},"source_value_state":"invalid"'
    ',"calculated":{"kind":"value","value":{"kind":"text","value":"2!"}}},'
    '{"address":"E1","formula":"=SEQUENCE(2)"'
    ',"source_value":{"kind":"blank"},"source_value_state":"missing"'
    ',"calculated":{"kind":"value","value":{"kind":"number","value":1.0}}},'
    '{"address":"A2","formula":null'
    ',"source_value":{"kind":"text","value":"say \\"hi\\" \\\\ é 😀"},"source_value_state":"literal"'
    ',"calculated":null},'
    '{"address":"B2","formula":"=A2"'
    ',"source_value":{"kind":"blank"},"source_value_state":"missing"'
    ',"calculated":{"kind":"value","value":{"kind":"text","value":"say \\"hi\\" \\\\ é 😀"}}},'
    '{"address":"C2","formula":null'
    ',"source_value":{"kind":"logical","value":true},"source_value_state":"literal"'
    ',"calculated":null},'
    '{"address":"D2","formula":null'
    ',"source_value":{"kind":"blank"},"source_value_state":"literal"'
    ',"calculated":{"kind":"value","value":{"kind":"text","value":"say \\"hi\\" \\\\ é 😀!"}}},'
    '{"address":"E2","formula":null'
    ',"source_value":{"kind":"blank"},"source_value_state":"literal"'
    ',"calculated":{"kind":"value","value":{"kind":"number","value":2.0}}},'
    '{"address":"A3","formula":"=1/0"'
    ',"source_value":{"kind":"blank"},"source_value_state":"invalid"'
    ',"calculated":{"kind":"value","value":{"kind":"error","value":"#DIV/0!"}}},'
    '{"address":"B3","formula":"=NOTAFUNCTION(1)"'
    ',"source_value":{"kind":"blank"},"source_value_state":"missing"'
    ',"calculated":{"kind":"unavailable","code":"calculation.unsupported_function","message":"formula uses an unsupported function","detail":"NOTAFUNCTION"}},'
    '{"address":"C3","formula":"=C3"'
    ',"source_value":{"kind":"blank"},"source_value_state":"missing"'
    ',"calculated":{"kind":"unavailable","code":"calculation.circular_reference","message":"formula participates in a circular reference","detail":null}}]}'
)


def test_a_page_of_cells_is_its_contract_json():
    wb = fixture_workbook()
    wb.calculate()
    page = wb.read_range(SHEET, "A1", "E3", offset=1, limit=12)
    assert typed(page) == typed(json.loads(PAGE_JSON))
    # The calculated results are the records the targeted calculation's JSON report carries.
    targets = wb.calculate_targets([[SHEET, "A1", "E3"]])["cells"]
    by_address = {target["cell"]["address"]: target["result"] for target in targets}
    calculated = [cell for cell in page["cells"] if cell["calculated"] is not None]
    assert len(calculated) == 9
    for cell in calculated:
        assert typed(cell["calculated"]) == typed(by_address[cell["address"]]), cell["address"]


def a1(row, column):
    letters = ""
    while column:
        column, rest = divmod(column - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return f"{letters}{row}"


# Each address of a page or a report is written from the one before it: the rows 9 to 10,
# 99 to 100 and 999999 to 1000000 carry into a new digit, the columns Z to AA and ZZ to
# AAA take a new letter, and XFD1048576 is the last cell of the grid.
BOUNDARY_RANGES = [(8, 25, 11, 28), (98, 701, 101, 704), (999998, 16382, 1000001, 16384), (1048575, 1, 1048576, 3),
                   (1048575, 16383, 1048576, 16384)]


def test_addresses_across_letter_and_digit_boundaries_are_their_a1_text():
    expected = [a1(row, column) for top, left, bottom, right in BOUNDARY_RANGES
                for row in range(top, bottom + 1) for column in range(left, right + 1)]
    cells = {"A1": "><v>1</v>"} | {address: "><f>$A$1</f>" for address in expected}
    read, committed = Workbook.from_bytes(package(SHEET, cells)), Workbook.from_bytes(package(SHEET, cells))

    # Pages of 5 cells start and end inside rows.
    paged = []
    for top, left, bottom, right in BOUNDARY_RANGES:
        offset = 0
        while offset is not None:
            page = read.read_range(SHEET, a1(top, left), a1(bottom, right), offset=offset, limit=5)
            paged += [cell["address"] for cell in page["cells"]]
            offset = page["next_offset"]
    assert paged == expected

    read.calculate()
    read.set_number(SHEET, "A1", 2)
    report = read.recalculate()
    assert [cell["cell"]["address"] for cell in report["changed_cells"]] == sorted(
        expected, key=lambda address: (int(address.lstrip("ABCDEFGHIJKLMNOPQRSTUVWXYZ")), len(address), address))
    committed.calculate()
    preview = committed.preview_changes(committed.summary()["semantic_revision"],
                                        [{"kind": "set_value", "sheet": SHEET, "address": "A1",
                                          "value": {"kind": "number", "value": 2}}])
    delta = committed.commit_preview(preview["preview_id"])["calculation_delta"]
    assert typed(report["changed_cells"]) == typed(delta["changed_cells"])


def test_calculation_reports_are_the_json_reports_of_a_commit():
    batch = [
        {"kind": "set_value", "sheet": SHEET, "address": "A1", "value": {"kind": "number", "value": 3}},
        # Characters JSON must escape.
        {"kind": "set_value", "sheet": SHEET, "address": "A2", "value": {"kind": "text", "value": "tab\t nl\n \x01"}},
        # The spill goes: its two cells are removed.
        {"kind": "set_value", "sheet": SHEET, "address": "E1", "value": {"kind": "blank"}},
    ]
    committed, recalculated = fixture_workbook(), fixture_workbook()
    for wb in (committed, recalculated):
        wb.calculate()
    revision = committed.summary()["semantic_revision"]
    preview = committed.preview_changes(revision, batch)
    commit = committed.commit_preview(preview["preview_id"])
    delta = commit["calculation_delta"]
    assert [cell["origin"] for cell in delta["changed_cells"]] == [
        "direct_formula", "legacy_array", "direct_formula", "legacy_array"]
    assert [cell["address"] for cell in delta["removed_materialized_cells"]] == ["E1", "E2"]
    assert typed(committed.changes_since()["deltas"][-1]) == typed(delta)

    # The same edits one at a time, then recalculate: the same cells, laid out directly.
    recalculated.set_number(SHEET, "A1", 3)
    recalculated.set_text(SHEET, "A2", "tab\t nl\n \x01")
    recalculated.set_blank(SHEET, "E1")
    report = recalculated.recalculate()
    for cells in ("changed_cells", "removed_materialized_cells"):
        assert typed(report[cells]) == typed(delta[cells])
    assert typed(recalculated.changes_since(report["cursor"] - 1)["deltas"]) == typed([report])

    # The page around the deltas, with cursors beyond 32 bits and the absent next cursor.
    assert typed(recalculated.changes_since(0, limit=1)["next_cursor"]) == typed(1)
    assert typed(recalculated.changes_since(2 ** 64 - 1)) == typed(json.loads(
        '{"schema_version":1,"requested_cursor":18446744073709551615,"next_cursor":null,"deltas":[]}'))


def test_reports_over_two_sheets_are_the_json_reports_of_a_commit():
    # A first calculation lists every cell its results show, on both sheets and across the
    # tiles of a sheet; a commit of the same batch on a workbook never calculated lists the
    # same cells through the JSON bridge.
    batch = [{"kind": "add_sheet", "name": "Zweite"}]
    batch += [{"kind": "set_formula", "sheet": "Zweite", "address": address, "formula": formula}
              for address, formula in [("A1", "=Données!A1*10"), ("J12", "=A1&\"x\""), ("B2", "=Données!B3")]]
    batch += [{"kind": "set_formula", "sheet": SHEET, "address": "K20", "formula": "=Zweite!A1+1"}]
    committed, calculated = fixture_workbook(), fixture_workbook()
    revision = committed.summary()["semantic_revision"]
    preview = committed.preview_changes(revision, batch)
    delta = committed.commit_preview(preview["preview_id"])["calculation_delta"]
    calculated.apply_changes(revision, batch)
    calculated.calculate()
    first = calculated.changes_since()["deltas"][-1]
    assert {cell["cell"]["sheet_name"] for cell in first["changed_cells"]} == {SHEET, "Zweite"}
    assert typed(first["changed_cells"]) == typed(delta["changed_cells"])
    assert first["removed_materialized_cells"] == delta["removed_materialized_cells"] == []


def test_reports_of_many_changed_cells_are_the_json_reports_of_a_commit():
    # More changed cells than a delta keeps as a list: the report reads them in place from
    # the delta's tiles (two tiles of each row band, several bands), with numbers, texts,
    # logicals, errors, the legacy array and the unavailable results of formulas the batch
    # sets, after a full recalculation and after an incremental one; a commit of the same
    # changes lays out the same cells through the JSON bridge.
    kinds = ["$A$1*{row}", '$A$1&amp;"-{row}"', "$A$1&gt;{row}/8", "1/($A$1-3)+{row}", "$A$1*{row}"]
    cells = dict(CELLS)
    for row in range(4, 30):
        for column, formula in zip("FGHIJ", kinds):
            cells[f"{column}{row}"] = f"><f>{formula.format(row=row)}</f>"
    batch = [{"kind": "set_value", "sheet": SHEET, "address": "A1", "value": {"kind": "number", "value": 3}},
             {"kind": "set_formula", "sheet": SHEET, "address": "F31", "formula": "=NOTAFUNCTION(A1)"},
             {"kind": "set_formula", "sheet": SHEET, "address": "G31", "formula": "=G31"}]
    committed, recalculated = (Workbook.from_bytes(package(SHEET, cells)) for _ in range(2))
    for wb in (committed, recalculated):
        wb.calculate()

    def commit(changes):
        revision = committed.summary()["semantic_revision"]
        return committed.commit_preview(committed.preview_changes(revision, changes)["preview_id"])["calculation_delta"]

    recalculated.apply_changes(recalculated.summary()["semantic_revision"], batch)
    full = recalculated.recalculate()
    assert typed(full["changed_cells"]) == typed(commit(batch)["changed_cells"])
    results = [cell["result"] for cell in full["changed_cells"]]
    assert {result["kind"] for result in results} == {"value", "unavailable"}
    assert {result["value"]["kind"] for result in results if result["kind"] == "value"} == {
        "number", "text", "logical", "error"}
    assert "legacy_array" in {cell["origin"] for cell in full["changed_cells"]}

    recalculated.set_number(SHEET, "A1", 4)
    incremental = recalculated.recalculate()
    delta = commit([dict(batch[0], value={"kind": "number", "value": 4})])
    assert (full["mode"], incremental["mode"]) == ("full", "incremental")
    assert len(incremental["changed_cells"]) > 100
    assert typed(incremental["changed_cells"]) == typed(delta["changed_cells"])
    assert typed(recalculated.changes_since(full["cursor"])["deltas"]) == typed([incremental])


def number_at(address, value, sheet=SHEET):
    return {"kind": "set_value", "sheet": sheet, "address": address, "value": {"kind": "number", "value": value}}


def number_format_at(address, sheet=SHEET):
    return {"kind": "set_number_format", "sheet": sheet, "address": address, "id": 164, "code": "0.000",
            "format_kind": "number"}


# Batches whose two cell lists differ: a format change is a changed cell without a changed
# content, a rewritten equal value is neither, and cells of both lists come in runs over
# several sheets, an added one among them.
RECEIPT_BATCHES = [
    ("a value and a new sheet", [number_at("A1", 5), {"kind": "add_sheet", "name": "Extra"}]),
    ("formats around values over three sheets", [
        {"kind": "add_sheet", "name": "Extra"},
        number_format_at("A2"), number_at("Z2", 1), number_format_at("C2"), number_at("AA3", 2),
        number_at("A1", 2), number_at("B1", 4),  # B1 holds 4 already
        number_at("B5", 1, sheet="extra"), number_at("B6", 1, sheet="Extra"), number_format_at("B6", sheet="Extra"),
        number_at("XFD1048576", 3, "Extra"),
        {"kind": "add_sheet", "name": "Last"}, number_at("C9", 7, sheet="Last"), number_format_at("D3"),
    ]),
    ("only formats", [number_format_at("A2"), number_format_at("D3")]),
    ("cells on a renamed sheet", [number_at("A5", 1), {"kind": "rename_sheet", "sheet": SHEET, "new_name": "Renamed"},
                                  number_format_at("C2", sheet="Renamed"), number_at("A7", 2, sheet="Renamed")]),
]


def test_an_edit_receipt_is_the_receipt_of_a_preview_report():
    for name, batch in RECEIPT_BATCHES:
        applied, previewed = fixture_workbook(), fixture_workbook()
        revision = applied.summary()["semantic_revision"]
        receipt = applied.apply_changes(revision, batch)
        reported = previewed.preview_changes(revision, batch)["report"]["edit_receipt"]
        assert typed(receipt) == typed(reported), name
        cells = receipt["changed_cells"] + receipt["calculation_changed_cells"]
        assert len({id(cell) for cell in cells}) == len(cells), name
    assert receipt["changed_cells"][0] == {"sheet_id": 1, "sheet_name": "Renamed", "address": "C2"}


def test_cells_of_a_receipt_are_dictionaries_of_their_own():
    wb = fixture_workbook()
    receipt = wb.apply_changes(wb.summary()["semantic_revision"], [number_at("A1", 5), number_at("A2", 6)])
    changed, calculation_changed = receipt["changed_cells"], receipt["calculation_changed_cells"]
    assert changed == calculation_changed
    changed[0]["address"] = "Z1"
    changed[1]["sheet_id"] = 9
    assert calculation_changed == [{"sheet_id": 1, "sheet_name": SHEET, "address": "A1"},
                                   {"sheet_id": 1, "sheet_name": SHEET, "address": "A2"}]


def test_laying_out_a_result_leaves_the_cycle_collector_as_it_was():
    wb = fixture_workbook()
    wb.calculate()
    try:
        for enabled in (False, True):
            gc.enable() if enabled else gc.disable()
            wb.read_range(SHEET, "A1", "E3")
            wb.changes_since()
            assert gc.isenabled() is enabled
    finally:
        gc.enable()


def test_a_result_is_tracked_by_the_collector_holders_first():
    # The collection that follows a large result walks the youngest generation in the order
    # its objects were tracked; a holder tracked after what it holds makes it move the
    # result out and back. Each dictionary and list here comes before what it holds (a
    # dictionary without a container inside is not tracked at all).
    wb = fixture_workbook()
    wb.calculate()
    wb.set_number(SHEET, "A1", 5)
    gc.disable()
    try:
        gc.collect()
        report = wb.recalculate()
        feed = wb.changes_since(report["cursor"] - 1)
        page = wb.read_range(SHEET, "A1", "E3")
        tracked = {id(item): at for at, item in enumerate(gc.get_objects(generation=0))}

        def holders_first(holder, held):
            assert tracked[id(holder)] < tracked[id(held)], (holder, held)

        for result, records, nested in [(report, report["changed_cells"], "result"),
                                        (feed["deltas"][0], feed["deltas"][0]["changed_cells"], "result"),
                                        (page, page["cells"], "calculated")]:
            holders_first(result, records)
            for record in records:
                holders_first(records, record)
                if gc.is_tracked(record[nested]):
                    holders_first(record, record[nested])
        holders_first(feed, feed["deltas"])
        holders_first(feed["deltas"], feed["deltas"][0])
    finally:
        gc.enable()


def test_the_formulas_of_a_page_are_their_texts():
    # ASCII texts are written into their objects directly, others decoded; both read back.
    formulas = ['=A1*2', '=A1&"é"', '="😀"&A1&"\\"', '=LEN("' + "x" * 300 + '")', '=A1&"ü"&"x"']
    wb = Workbook.create()
    sheet = wb.summary()["sheets"][0]["name"]
    for column, formula in zip("BCDEF", formulas):
        wb.set_formula(sheet, f"{column}1", formula)
    assert [cell["formula"] for cell in wb.read_range(sheet, "B1", "F1")["cells"]] == formulas
