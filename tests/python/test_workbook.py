import io
import threading
import zipfile

import pytest

from gridmint import GridMintError, Workbook


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_create_summary_and_close():
    wb = Workbook.create()
    assert wb.closed is False
    summary = wb.summary()
    assert list(summary) == ["schema_version", "semantic_revision", "fingerprint", "document_backed",
                             "document_kind", "date_system", "diagnostic_count", "sheets"]
    assert summary["schema_version"] == 1
    assert summary["document_backed"] is False
    assert summary["sheets"][0]["name"] == "Sheet1" and summary["sheets"][0]["id"] == 1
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


def test_text_signatures():
    assert Workbook.create.__text_signature__ == "()"
    assert Workbook.open_path.__text_signature__ == "(path)"
    assert Workbook.close.__text_signature__ == "($self)"
    assert Workbook.to_bytes.__text_signature__ == "($self, *, invalidate_unavailable=False)"
    assert Workbook.__exit__.__text_signature__ == "($self, _exception_type, _exception, _traceback)"


def test_opening_errors(tmp_path):
    missing = error_of(Workbook.open_path, tmp_path / "missing.xlsx")
    assert (missing.code, missing.kind, str(missing)) == ("xlsx.io", "read", "failed to read XLSX input")
    assert missing.details == {"source_code": "xlsx.io", "source_id": None, "detail": None}
    with pytest.raises(TypeError):
        Workbook.open_path(3)
    with pytest.raises(TypeError):
        Workbook.from_bytes(bytearray(b"PK"))
    assert error_of(Workbook.from_bytes, b"not a zip").kind == "read"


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
