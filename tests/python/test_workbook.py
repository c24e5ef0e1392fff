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
