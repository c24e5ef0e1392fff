import weakref
from pathlib import Path

import pytest

import gridmint
from gridmint import _native


def test_public_names_in_order():
    assert _native.__all__ == ["GridMintError", "Workbook", "function_catalog", "SCHEMA_VERSION"]
    assert gridmint.__all__ == _native.__all__
    assert _native.SCHEMA_VERSION == 1 and type(_native.SCHEMA_VERSION) is int
    assert _native.__doc__ == ""


def test_error_type():
    error = _native.GridMintError
    assert issubclass(error, Exception)
    assert error.__module__ == "gridmint"
    assert error.__name__ == "GridMintError"
    assert error.__doc__ == "A typed GridMint read, validation, state, calculation, or write error."
    # Raised by Python code, it carries none of the engine's attributes.
    made_here = error("x")
    assert not hasattr(made_here, "code") and not hasattr(made_here, "details")
    # The panic exception is the module's own and distinct.
    assert _native.GridMintPanic is not error
    assert "GridMintPanic" not in _native.__all__


def test_workbook_type_refuses_construction_and_subclassing():
    assert _native.Workbook.__module__ == "gridmint._native"
    assert _native.Workbook.__doc__ is None
    with pytest.raises(TypeError):
        _native.Workbook()
    with pytest.raises(TypeError):
        class Derived(_native.Workbook):  # noqa: F841
            pass


def golden_catalog():
    """The golden list of the catalog (tests/data/functions/catalog.tsv): name -> fields."""
    path = Path(__file__).resolve().parents[1] / "data" / "functions" / "catalog.tsv"
    lines = [line for line in path.read_text(encoding="utf-8").splitlines()
             if line and not line.startswith("#")]
    return {line.split("\t")[0]: dict(field.split("=", 1) for field in line.split("\t")[1:])
            for line in lines}


def test_function_catalog():
    catalog = _native.function_catalog()
    assert catalog["schema_version"] == _native.SCHEMA_VERSION
    entries = catalog["entries"]
    names = [e["name"] for e in entries]
    golden = golden_catalog()
    assert names == list(golden) and len(set(names)) == len(names)
    for entry in entries:
        fields = golden[entry["name"]]
        assert entry["canonical_name"] == fields["canonical"]
        assert [entry["alias"], entry["returns_array"], entry["official"]] == [
            fields["alias"] == "1", fields["returns_array"] == "1", fields["official"] == "1"]
    assert names[0] == "ABS" and names[-1] == "__XLUDF.DUMMYFUNCTION"
    assert names.index("Z.TEST") < names.index("ZTEST")
    by_name = {e["name"]: e for e in entries}
    assert by_name["STDEV"] == {
        "name": "STDEV", "canonical_name": "STDEV.S", "alias": True, "returns_array": False, "official": True}
    assert by_name["STDEV.S"]["alias"] is False
    assert list(entries[0]) == ["name", "canonical_name", "alias", "returns_array", "official"]
    assert [e["name"] for e in entries if not e["official"]] == ["__XLUDF.DUMMYFUNCTION"]
    # Two calls give equal, independent objects.
    again = _native.function_catalog()
    assert again == catalog
    again["entries"][0]["name"] = "changed"
    assert catalog["entries"][0]["name"] == "ABS"


def test_function_catalog_signature():
    assert _native.function_catalog.__text_signature__ == "()"
    assert _native.function_catalog.__self__ is _native
    with pytest.raises(TypeError):
        _native.function_catalog(1)
