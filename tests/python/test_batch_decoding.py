"""The batch methods read a batch of plain Python objects straight from the objects and
send every other argument through json.dumps and the JSON decoder. Each case runs twice on
fresh, equal workbooks: as given, and with json.dumps replaced by a wrapper of itself,
which sends the same objects through their JSON text. Result, error and the workbook after
must not differ."""

import json
import math
import sys

import pytest

from gridmint import GridMintError, Workbook
from packages import MAIN, RELATIONSHIPS, one_sheet_package

TABLE_TYPES = ('<Override PartName="/xl/tables/table1.xml" '
               'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.table+xml"/>')
TABLE_PARTS = {
    "xl/worksheets/sheet1.xml":
        f'<worksheet xmlns="{MAIN}" xmlns:r="{RELATIONSHIPS}"><sheetData>'
        '<row r="1"><c r="A1" t="inlineStr"><is><t>Key</t></is></c><c r="B1" t="inlineStr"><is><t>Value</t></is></c></row>'
        '<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>10</v></c></row>'
        '<row r="3"><c r="A3"><v>2</v></c><c r="B3"><v>20</v></c></row>'
        '</sheetData><tableParts count="1"><tablePart r:id="rId1"/></tableParts></worksheet>',
    "xl/worksheets/_rels/sheet1.xml.rels":
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        f'<Relationship Id="rId1" Type="{RELATIONSHIPS}/table" Target="../tables/table1.xml"/></Relationships>',
    "xl/tables/table1.xml":
        f'<table xmlns="{MAIN}" id="1" name="Sales" displayName="Sales" ref="A1:B3"><autoFilter ref="A1:B3"/>'
        '<tableColumns count="2"><tableColumn id="1" name="Key"/><tableColumn id="2" name="Value"/></tableColumns>'
        '</table>',
}


def table_workbook():
    """Sheet1 with the table Sales (id 1) over A1:B3 and a formula reading it."""
    book = Workbook.from_bytes(one_sheet_package("", types=TABLE_TYPES, parts=TABLE_PARTS))
    book.set_formula("Sheet1", "D1", "=SUM(Sales[Value])")
    book.calculate()
    return book


def set_value(address, value, sheet="Sheet1"):
    return {"kind": "set_value", "sheet": sheet, "address": address, "value": value}


def number(value):
    return {"kind": "number", "value": value}


class Kind(dict):
    """A dictionary subclass: json.dumps writes it as a dictionary."""


class Unwritable:
    """An object json.dumps cannot write."""


PLAIN_NUMBERS = [42, 0.1, -0.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1e16, 2**53 + 1,
                 2**63, 2**64 - 1, -(2**63), 123456789.123456789, -1e-300]

# (name, changes, read straight from the objects). Every other case goes through JSON.
V1_CASES = [
    ("every number", [set_value(f"A{i + 1}", number(v)) for i, v in enumerate(PLAIN_NUMBERS)], True),
    ("every value kind", [
        set_value("B1", {"kind": "text", "value": "abc"}),
        set_value("B2", {"kind": "text", "value": ""}),
        set_value("B3", {"kind": "text", "value": "é€😀 \"q\" \\ \n\t\x00\x1f"}),
        set_value("B4", {"value": True, "kind": "logical"}),
        set_value("B5", {"kind": "logical", "value": False}),
        set_value("B6", {"kind": "error", "value": "#N/A"}),
        set_value("B7", {"kind": "blank"}),
        {"address": "B8", "value": number(3), "kind": "set_value", "sheet": "sheet1"},
    ], True),
    ("every change kind", [
        {"kind": "set_formula", "sheet": "Sheet1", "address": "C1", "formula": "=A1*2"},
        {"kind": "set_formula", "sheet": "Sheet1", "address": "C2", "formula": "=SEQUENCE(2)", "dynamic_range": "C2:C3"},
        {"kind": "set_formula", "sheet": "Sheet1", "address": "C4", "formula": "=1", "dynamic_range": None},
        {"kind": "set_number_format", "sheet": "Sheet1", "address": "A1", "id": 164, "code": "0.000",
         "format_kind": "number"},
        {"kind": "set_number_format", "sheet": "Sheet1", "address": "D1", "id": 14, "code": None,
         "format_kind": "date"},
        {"kind": "clear_cell", "sheet": "Sheet1", "address": "C1"},
        {"kind": "add_sheet", "name": "Totals"},
        {"kind": "rename_sheet", "sheet": "Totals", "new_name": "Sums"},
        {"kind": "set_sheet_visibility", "sheet": "Sums", "visibility": "hidden"},
        {"kind": "set_defined_name", "name": "Rate", "scope_sheet": None, "formula": "=Sheet1!$A$2", "hidden": True},
        {"kind": "set_defined_name", "name": "Local", "scope_sheet": "Sheet1", "formula": "=1", "hidden": False},
        {"kind": "remove_defined_name", "name": "Local", "scope_sheet": "Sheet1"},
        {"kind": "set_date_system", "date_system": "excel_1904"},
        {"kind": "set_calculation_hints"},
        {"kind": "set_calculation_hints", "mode": "manual", "calculation_id": 191029, "full_calculation_on_load": True,
         "force_full_calculation": None, "iterative_calculation": False},
    ], True),
    ("changes refused after decoding", [set_value("A1", number(1)), set_value("ZZZ0", number(2))], True),
    ("an unknown sheet", [set_value("A1", number(1), sheet="Nowhere")], True),
    ("an empty batch", [], True),
    # Decoded only from the JSON text, or refused by it.
    ("a tuple of changes", (set_value("A1", number(1)),), False),
    ("a dictionary subclass", [Kind(set_value("A1", number(1)))], False),
    ("the array form", [["set_value", "Sheet1", "A1", ["number", 5]], ["set_value", "Sheet1", "A2", ["blank"]]],
     False),
    ("an integer tag of a value", [set_value("A1", {"kind": 1, "value": 5})], False),
    ("a blank with further keys", [set_value("A1", {"kind": "blank", "value": [1, {"x": None}]})], False),
    ("a blank with an unwritable key", [set_value("A1", {"kind": "blank", "value": Unwritable()})], False),
    ("an int beyond 64 bits", [set_value("A1", number(2**64)), set_value("A2", number(-(2**63) - 1))], False),
    ("an int beyond a float", [set_value("A1", number(10**400))], False),
    ("NaN", [set_value("A1", number(math.nan))], False),
    ("infinity", [set_value("A1", number(-math.inf))], False),
    ("a lone surrogate", [set_value("A1", {"kind": "text", "value": "a\ud800b"})], False),
    ("a surrogate pair of two code points", [set_value("A1", {"kind": "text", "value": "\ud83d\ude00"})], False),
    ("a key that is not text", [{**set_value("A1", number(1)), 1: "x"}], False),
    ("keys that meet as text", [{**set_value("A1", number(1)), True: 1, "true": 2}], False),
    ("a number as text", [set_value("A1", number("42"))], False),
    ("a bool as a number", [set_value("A1", number(True))], False),
    ("null for a number", [set_value("A1", number(None))], False),
    ("a float id", [{"kind": "set_number_format", "sheet": "Sheet1", "address": "A1", "id": 2.0, "code": None,
                     "format_kind": "number"}], False),
    ("an id beyond u32", [{"kind": "set_number_format", "sheet": "Sheet1", "address": "A1", "id": 2**32,
                           "code": None, "format_kind": "number"}], False),
    ("a negative id", [{"kind": "set_number_format", "sheet": "Sheet1", "address": "A1", "id": -1, "code": None,
                        "format_kind": "number"}], False),
    ("null for hidden", [{"kind": "set_defined_name", "name": "N", "formula": "=1", "hidden": None}], False),
    ("an int for a bool", [{"kind": "set_defined_name", "name": "N", "formula": "=1", "hidden": 1}], False),
    ("a missing field", [{"kind": "set_formula", "sheet": "Sheet1", "address": "A1"}], False),
    ("an unknown field", [{**set_value("A1", number(1)), "comment": "x"}], False),
    ("a tag spelled Kind", [{"Kind": "add_sheet", "name": "X"}], False),
    ("no tag", [{"name": "X"}], False),
    ("an unknown tag", [{"kind": "bogus"}], False),
    ("a table change in version 1", [{"kind": "rename_table", "table_id": 1, "new_display_name": "Sums"}], False),
    ("a value that is not a record", [set_value("A1", 5)], False),
    ("a change that is not a record", [None], False),
    ("the third of five is bad", [set_value("A1", number(1)), set_value("A2", number(2)), set_value("A3", number("x")),
                                   set_value("A4", number(4)), {"kind": "bogus"}], False),
    ("changes that are a dictionary", {"kind": "add_sheet", "name": "X"}, False),
    ("changes that are text", "changes", False),
    ("changes that are None", None, False),
    ("a set", [{1, 2}], False),
    ("deep nesting", [set_value("A1", {"kind": "blank", "value": json.loads("[" * 30 + "]" * 30)})], False),
    ("nesting beyond the decoder's limit", [set_value("A1", {"kind": "blank", "value": json.loads("[" * 130 + "]" * 130)})],
     False),
]

V2_CASES = [
    ("workbook and table changes", [
        {"kind": "rename_table", "table_id": 1, "new_display_name": "Totals"},
        {"kind": "rename_table_column", "table_id": 1, "column_id": 2, "new_name": "Amount"},
        {"kind": "resize_table_rows", "table_id": 1, "first_data_row": 2, "last_data_row": 2},
        set_value("B2", number(7.5)),
        {"kind": "add_sheet", "name": "More"},
    ], True),
    ("an unknown table", [{"kind": "rename_table", "table_id": 9, "new_display_name": "X"}], True),
    ("integer tags", [{"kind": 4, "name": "New"}, {"kind": 0, "table_id": 1, "new_display_name": "Sums"}], False),
    ("a workbook change with a table field", [{**set_value("A1", number(1)), "table_id": 1}], False),
    ("a table change with a bad id", [{"kind": "rename_table", "table_id": -1, "new_display_name": "X"}], False),
    ("an unknown tag", [{"kind": "bogus"}], False),
]


def outcome(call):
    """What a call gives: its result, or its error with everything the caller sees of it."""
    try:
        return ("result", call())
    except GridMintError as error:
        return ("GridMintError", error.code, str(error), error.kind, error.details)
    except Exception as error:  # an exception of json.dumps
        return (type(error).__name__, str(error))


def state(book):
    """Everything a caller can read of the workbook that an edit may change."""
    summary = book.summary()
    cells = {}
    for sheet in summary["sheets"]:
        if sheet["used_range"] is not None:
            cells[sheet["name"]] = book.read_range(sheet["name"], "A1", "D20")["cells"]
    names = [outcome(lambda name=name, scope=scope: book.inspect_defined_name(name, current_sheet=scope))
             for name, scope in (("Rate", None), ("Local", "Sheet1"))]
    return summary, cells, names, book.changes_since()


def dumps_calls(call):
    """The result of `call` and how often it called json.dumps."""
    calls = []
    code = json.dumps.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            calls.append(1)

    sys.setprofile(profile)
    try:
        return outcome(call), len(calls)
    finally:
        sys.setprofile(None)


def through_json(monkeypatch, call):
    """`call` with json.dumps wrapped, so that the binding takes the JSON text."""
    real = json.dumps
    with monkeypatch.context() as patch:
        patch.setattr(json, "dumps", lambda value, **options: real(value, **options))
        return outcome(call)


def compare_routes(monkeypatch, make_book, method, changes, plain):
    direct_book, json_book = make_book(), make_book()
    revision = direct_book.summary()["semantic_revision"]
    direct, calls = dumps_calls(lambda: getattr(direct_book, method)(revision, changes))
    assert calls == (0 if plain else 1)
    assert through_json(monkeypatch, lambda: getattr(json_book, method)(revision, changes)) == direct
    assert state(direct_book) == state(json_book)
    return direct


def new_workbook():
    book = Workbook.create()
    book.set_number("Sheet1", "A1", 1)
    book.set_formula("Sheet1", "D1", "=A1+A2")
    book.calculate()
    return book


@pytest.mark.parametrize("name,changes,plain", V1_CASES, ids=[case[0] for case in V1_CASES])
def test_a_version_1_batch_reads_as_its_json_text(monkeypatch, name, changes, plain):
    compare_routes(monkeypatch, new_workbook, "apply_changes", changes, plain)


@pytest.mark.parametrize("name,changes,plain", V1_CASES + V2_CASES, ids=[case[0] for case in V1_CASES + V2_CASES])
def test_a_version_2_batch_reads_as_its_json_text(monkeypatch, name, changes, plain):
    if name == "a table change in version 1":
        plain = True  # a table change is a version 2 change
    compare_routes(monkeypatch, table_workbook, "apply_changes_v2", changes, plain)


def test_a_preview_reads_its_batch_as_its_json_text(monkeypatch):
    cases = {name: (changes, plain) for name, changes, plain in V1_CASES + V2_CASES}
    for name in ("every number", "workbook and table changes", "integer tags", "NaN", "an unknown tag"):
        compare_routes(monkeypatch, table_workbook, "preview_changes", *cases[name])


def test_plain_numbers_are_stored_as_given_and_errors_keep_their_json_positions():
    book = new_workbook()
    book.apply_changes(book.summary()["semantic_revision"], V1_CASES[0][1])
    cells = book.read_range("Sheet1", "A1", f"A{len(PLAIN_NUMBERS)}")["cells"]
    stored = [cell["source_value"]["value"] for cell in cells]
    assert stored == [float(v) for v in PLAIN_NUMBERS] and math.copysign(1, stored[2]) == -1
    # Errors are told at their position in the text json.dumps writes.
    revision = book.summary()["semantic_revision"]
    for changes, detail in (
            ([set_value("A1", number("42"))], 'invalid type: string "42", expected f64 at line 1 column 112'),
            ([set_value("A1", number(math.nan))],
             "syntax error while parsing value - invalid literal; last read: '\"value\": N' at line 1 column 109")):
        error = outcome(lambda: book.apply_changes(revision, changes))
        assert error[:2] == ("GridMintError", "interop.change.payload_invalid")
        assert error[4]["detail"] == detail


def test_a_replaced_json_dumps_is_called_and_its_failure_kept(monkeypatch):
    book = new_workbook()
    revision = book.summary()["semantic_revision"]
    seen = []

    def dumps(value):
        seen.append(value)
        raise OverflowError("refused by the caller's dumps")

    monkeypatch.setattr(json, "dumps", dumps)
    assert outcome(lambda: book.apply_changes(revision, [set_value("A1", number(2))])) == (
        "OverflowError", "refused by the caller's dumps")
    assert seen == [{"changes": [set_value("A1", number(2))]}]
    assert book.summary()["semantic_revision"] == revision
