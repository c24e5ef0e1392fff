import array
import io
import threading
import zipfile

import pytest

from gridmint import GridMintError, Workbook
from packages import one_sheet_package


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_create_summary_and_close():
    wb = Workbook.create()
    assert wb.closed is False
    summary = wb.summary()
    assert list(summary) == ["schema_version", "semantic_revision", "fingerprint", "document_backed",
                             "document_kind", "date_system", "diagnostic_count", "sheets", "other_sheets"]
    assert summary["schema_version"] == 1
    assert summary["document_backed"] is False
    assert summary["sheets"][0]["name"] == "Sheet1" and summary["sheets"][0]["id"] == 1
    assert summary["other_sheets"] == []
    assert len(summary["fingerprint"]["digest_hex"]) == 64
    assert wb.close() is None and wb.close() is None
    assert wb.closed is True
    closed = error_of(wb.summary)
    assert (closed.code, closed.kind, str(closed)) == ("interop.session.closed", "state", "workbook session is closed")
    assert closed.details == {"source_code": None, "source_id": None, "detail": None}


def test_instances_have_no_attributes_or_weak_references():
    import weakref
    wb = Workbook.create()
    with pytest.raises(AttributeError):
        wb.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(wb)


def test_with_block_closes_and_a_closed_workbook_cannot_be_entered():
    with Workbook.create() as wb:
        assert wb.closed is False
    assert wb.closed is True
    assert error_of(wb.__enter__).code == "interop.session.closed"
    with pytest.raises(ValueError):
        with Workbook.create():
            raise ValueError("propagates")


CALCULATION_WORDS = 'arithmetic_semantics="excel_near_zero", financial_solver_semantics="excel_iteration_budget", random_seed=None'
TEXT_SIGNATURES = [
    ("calculate_targets", "($self, targets, **options)"),
    ("create", "()"),
    ("open_path", "(path, *, read_limits=None)"),
    ("from_bytes", "(bytes, *, read_limits=None)"),
    ("close", "($self)"),
    ("__enter__", "($self)"),
    ("__exit__", "($self, _exception_type, _exception, _traceback)"),
    ("summary", "($self)"),
    ("read_range", "($self, sheet, start, end, *, offset=None, limit=None)"),
    ("values", "($self, sheet, start=None, end=None, *, dates=False)"),
    ("inspect_defined_name", "($self, name, *, current_sheet=None)"),
    ("function_usage", "($self)"),
    ("calculate", f"($self, *, today_serial=None, now_serial=None, {CALCULATION_WORDS})"),
    ("recalculate", f'($self, *, mode="auto", today_serial=None, now_serial=None, {CALCULATION_WORDS})'),
    ("apply_changes", "($self, expected_revision, changes)"),
    ("apply_changes_v2", "($self, expected_revision, changes)"),
    ("preview_changes", "($self, expected_revision, changes, **options)"),
    ("preview_changes_page", "($self, preview_id, *, section, cursor=None, limit=None)"),
    ("commit_preview", "($self, preview_id)"),
    ("discard_preview", "($self, preview_id)"),
    ("changes_since", "($self, cursor=None, *, limit=None)"),
    ("cancel_calculation", "($self)"),
    ("calculation_active", "($self)"),
    ("set_blank", "($self, sheet, address)"),
    ("set_number", "($self, sheet, address, value)"),
    ("set_text", "($self, sheet, address, value)"),
    ("set_logical", "($self, sheet, address, value)"),
    ("set_error", "($self, sheet, address, value)"),
    ("set_formula", "($self, sheet, address, formula, *, dynamic_range=None)"),
    ("set_values", "($self, sheet, start, rows)"),
    ("clear_cell", "($self, sheet, address)"),
    ("add_sheet", "($self, name)"),
    ("rename_sheet", "($self, current_name, new_name)"),
    ("to_bytes", "($self, *, invalidate_unavailable=False)"),
    ("save", "($self, path, *, invalidate_unavailable=False, replace_existing=False)"),
]


@pytest.mark.parametrize("name, signature", [pytest.param(name, signature, id=name)
                                             for name, signature in TEXT_SIGNATURES])
def test_text_signatures(name, signature):
    method = getattr(Workbook, name)
    assert method.__text_signature__ == signature
    # The documentation is the signature alone.
    assert method.__doc__ is None
    assert isinstance(Workbook.__dict__[name], staticmethod) == (name in ("create", "open_path", "from_bytes"))


def test_methods_are_declared_in_order_beside_the_closed_property():
    own = [name for name in Workbook.__dict__ if not name.startswith("__") or name in ("__enter__", "__exit__")]
    assert [name for name in own if name != "closed"] == [name for name, _ in TEXT_SIGNATURES]
    assert "closed" in own
    assert Workbook.closed.__doc__ is None


def test_every_guarded_method_of_a_closed_workbook_raises_session_closed(tmp_path):
    wb = Workbook.create()
    assert wb.close() is None and wb.close() is None
    calls = {
        "summary": lambda: wb.summary(),
        "read_range": lambda: wb.read_range("Sheet1", "A1", "A1"),
        "values": lambda: wb.values("Sheet1"),
        "inspect_defined_name": lambda: wb.inspect_defined_name("Name"),
        "function_usage": lambda: wb.function_usage(),
        "calculate": lambda: wb.calculate(),
        "recalculate": lambda: wb.recalculate(),
        "calculate_targets": lambda: wb.calculate_targets([["Sheet1", "A1"]]),
        "apply_changes": lambda: wb.apply_changes(0, [{"kind": "add_sheet", "name": "X"}]),
        "apply_changes_v2": lambda: wb.apply_changes_v2(0, [{"kind": "add_sheet", "name": "X"}]),
        "preview_changes": lambda: wb.preview_changes(0, [{"kind": "add_sheet", "name": "X"}]),
        "preview_changes_page": lambda: wb.preview_changes_page(1, section="affected"),
        "commit_preview": lambda: wb.commit_preview(1),
        "discard_preview": lambda: wb.discard_preview(1),
        "changes_since": lambda: wb.changes_since(),
        "cancel_calculation": lambda: wb.cancel_calculation(),
        "calculation_active": lambda: wb.calculation_active(),
        "set_blank": lambda: wb.set_blank("Sheet1", "A1"),
        "set_number": lambda: wb.set_number("Sheet1", "A1", 1),
        "set_text": lambda: wb.set_text("Sheet1", "A1", "x"),
        "set_logical": lambda: wb.set_logical("Sheet1", "A1", True),
        "set_error": lambda: wb.set_error("Sheet1", "A1", "#N/A"),
        "set_formula": lambda: wb.set_formula("Sheet1", "A1", "=1"),
        "set_values": lambda: wb.set_values("Sheet1", "A1", [[1]]),
        "clear_cell": lambda: wb.clear_cell("Sheet1", "A1"),
        "add_sheet": lambda: wb.add_sheet("X"),
        "rename_sheet": lambda: wb.rename_sheet("Sheet1", "X"),
        "to_bytes": lambda: wb.to_bytes(),
        "save": lambda: wb.save(tmp_path / "out.xlsx"),
        "__enter__": lambda: wb.__enter__(),
    }
    # Every method but the constructors and the two that close is guarded.
    assert set(calls) | {"create", "open_path", "from_bytes", "close", "__exit__"} == {n for n, _ in TEXT_SIGNATURES}
    for name, call in calls.items():
        error = error_of(call)
        assert (error.code, error.kind, str(error), error.details) == (
            "interop.session.closed", "state", "workbook session is closed",
            {"source_code": None, "source_id": None, "detail": None}), name
    assert wb.closed is True and wb.__exit__(None, None, None) is None
    assert not (tmp_path / "out.xlsx").exists()


def test_opening_errors(tmp_path):
    missing = error_of(Workbook.open_path, tmp_path / "missing.xlsx")
    assert (missing.code, missing.kind, str(missing)) == ("xlsx.io", "read", "failed to read XLSX input")
    assert missing.details["source_code"] == "xlsx.io" and missing.details["path"] == str(tmp_path / "missing.xlsx")
    with pytest.raises(TypeError):
        Workbook.open_path(3)
    with pytest.raises(TypeError):
        Workbook.from_bytes("PK")
    assert error_of(Workbook.from_bytes, b"not a zip").kind == "read"


def test_read_limits_lower_or_raise_the_defaults_by_key(tmp_path):
    from packages import one_sheet_package
    data = one_sheet_package('<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*3</f></c></row>')
    path = tmp_path / "two.xlsx"
    path.write_bytes(data)
    openers = [lambda **kw: Workbook.open_path(path, **kw), lambda **kw: Workbook.from_bytes(data, **kw)]
    for open_with in openers:
        for limits in (None, {}, {"max_cells_per_sheet": 2, "max_cells": 2}, {"max_archive_bytes": len(data)}):
            wb = open_with(read_limits=limits)
            assert wb.summary()["sheets"][0]["cell_count"] == 2
            wb.close()
        # A limit lowered below what the package holds refuses it, as the default would a larger one.
        for limits, code in (({"max_cells_per_sheet": 1}, "xlsx.too_many_cells_in_sheet"),
                             ({"max_archive_bytes": len(data) - 1}, "xlsx.archive_too_large")):
            error = error_of(open_with, read_limits=limits)
            assert (error.kind, error.code) == ("read", code), limits

    wrong_type = [([("max_cells", 1)], "read_limits"), ({1: 2}, "int"), ({"max_cells": "3"}, "'max_cells'"),
                  ({"max_cells": True}, "'max_cells'"), ({"max_cells": 1.0}, "'max_cells'")]
    wrong_value = [({"max_cell": 1}, "'max_cell'"), ({"max_cells": 0}, "'max_cells'"),
                   ({"max_sheets": -1}, "'max_sheets'"), ({"max_sheets": 2**64}, "'max_sheets'")]
    for open_with in openers:
        for exception, cases in ((TypeError, wrong_type), (ValueError, wrong_value)):
            for limits, named in cases:
                with pytest.raises(exception) as raised:
                    open_with(read_limits=limits)
                assert named in str(raised.value), limits
    with pytest.raises(TypeError):
        Workbook.from_bytes(data, {"max_cells": 3})  # keyword only


def test_saving_requires_a_calculation():
    wb = Workbook.create()
    error = error_of(wb.to_bytes)
    assert error.code == "interop.calculation.required" and error.kind == "state"
    with pytest.raises(TypeError):
        wb.to_bytes(invalidate_unavailable=1)


def test_package_from_another_tool_opens_from_path_and_bytes(tmp_path):
    openpyxl = pytest.importorskip("openpyxl")
    book = openpyxl.Workbook()
    book.active.title = "Data"
    book.active["A1"] = 3
    book.active["B1"] = "=A1*2"
    path = tmp_path / "made.xlsx"
    book.save(path)
    for wb in (Workbook.open_path(path), Workbook.open_path(str(path)), Workbook.from_bytes(path.read_bytes())):
        summary = wb.summary()
        assert summary["document_backed"] is True
        assert summary["document_kind"] == "xlsx"
        assert [s["name"] for s in summary["sheets"]] == ["Data"]
        assert summary["sheets"][0]["cell_count"] == 2
        wb.close()


def saved_from(source):
    wb = Workbook.from_bytes(source)
    wb.calculate()
    out = wb.to_bytes()
    assert type(out) is bytes
    return out


# The saved package copies what it does not change from the bytes it was opened from, so
# equal output means every byte of the buffer was read, in order.
def opens_as_the_package(source, data):
    assert saved_from(source) == saved_from(data)


def test_from_bytes_takes_any_buffer():
    data = one_sheet_package('<row r="1"><c r="A1"><v>3</v></c></row>', sheet_name="Data")
    interleaved = bytes(x for byte in data for x in (byte, 0))
    for source in (data, bytearray(data), memoryview(data), memoryview(b"xx" + data)[2:],
                   memoryview(interleaved)[::2], array.array("B", data)):
        opens_as_the_package(source, data)
    with pytest.raises(TypeError, match="bytes-like object"):
        Workbook.from_bytes([1, 2])


def test_from_bytes_takes_a_numpy_byte_array():
    numpy = pytest.importorskip("numpy")
    data = one_sheet_package('<row r="1"><c r="A1"><v>3</v></c></row>', sheet_name="Data")
    opens_as_the_package(numpy.frombuffer(data, dtype=numpy.uint8), data)
    interleaved = bytes(x for byte in data for x in (byte, 0))
    opens_as_the_package(numpy.frombuffer(interleaved, dtype=numpy.uint8)[::2], data)


def test_dropping_an_open_workbook_releases_it_from_another_thread():
    wb = Workbook.create()
    thread = threading.Thread(target=lambda: wb.summary())
    thread.start()
    thread.join()
    del wb


def test_read_range_pages_and_argument_errors():
    wb = Workbook.create()
    page = wb.read_range("sheet1", "A1", "C2")
    assert list(page) == ["schema_version", "sheet", "start", "end", "total_cells", "offset", "next_offset", "cells"]
    assert (page["sheet"], page["start"], page["end"], page["total_cells"]) == ("Sheet1", "A1", "C2", 6)
    assert [c["address"] for c in page["cells"]] == ["A1", "B1", "C1", "A2", "B2", "C2"]
    assert page["cells"][0] == {"address": "A1", "formula": None, "source_value": {"kind": "blank"},
                                "source_value_state": "literal", "calculated": None}
    assert page["next_offset"] is None
    assert wb.read_range("Sheet1", "A1", "C2", limit=None) == page
    assert wb.read_range("Sheet1", "A1", "C2", offset=6)["cells"] == []
    assert error_of(wb.read_range, "Sheet1", "A1", "C2", offset=7).code == "interop.page.offset_out_of_range"
    for bad in (-1, True, 4294967296):
        error = error_of(wb.read_range, "Sheet1", "A1", "C2", limit=bad)
        assert (error.code, error.kind) == ("interop.page.limit_invalid", "input")
    # The offset is converted first.
    assert error_of(wb.read_range, "Sheet1", "A1", "C2", offset=-1, limit=-1).code == "interop.page.offset_invalid"
    assert error_of(wb.read_range, "Nope", "A1", "A1").code == "interop.sheet.not_found"
    with pytest.raises(TypeError):
        wb.read_range(1, "A1", "A1")


def test_changes_since_cancel_and_save_before_a_calculation(tmp_path):
    wb = Workbook.create()
    feed = wb.changes_since()
    assert list(feed) == ["schema_version", "requested_cursor", "next_cursor", "deltas"]
    assert feed["requested_cursor"] == 0 and feed["deltas"] == []
    assert error_of(wb.changes_since, True).code == "interop.session.revision_or_cursor_invalid"
    assert error_of(wb.changes_since, limit=-1).code == "interop.page.limit_invalid"
    assert wb.cancel_calculation() is False
    assert wb.calculation_active() is False
    assert error_of(wb.save, tmp_path / "out.xlsx").code == "interop.calculation.required"
    with pytest.raises(TypeError):
        wb.save(tmp_path / "out.xlsx", replace_existing=1)
    wb.close()
    assert error_of(wb.calculation_active).code == "interop.session.closed"
