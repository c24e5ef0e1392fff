"""A first tour of gridmint: open a workbook, calculate it, read it, edit a cell,
recalculate only what the edit touched, and save the result.

    python examples/demo.py [OUTPUT.xlsx]

The workbook is examples/sales.xlsx (written by make_sample.py); the result goes to
OUTPUT.xlsx, by default build/demo/sales-edited.xlsx.
"""

import sys
from pathlib import Path

import gridmint

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "sales.xlsx"
DEFAULT_OUTPUT = HERE.parent / "build" / "demo" / "sales-edited.xlsx"


def shown(cell: dict) -> str:
    """The value a cell shows: its calculated result when it has one, else its own value."""
    result = cell["calculated"]
    if result is not None:
        if result["kind"] == "unavailable":
            return f"<{result['code']}>"
        value = result["value"]
    else:
        value = cell["source_value"]
    return "" if value["kind"] == "blank" else repr(value["value"])


def print_page(wb: gridmint.Workbook, sheet: str, start: str, end: str) -> None:
    page = wb.read_range(sheet, start, end)
    print(f"{page['sheet']}!{page['start']}:{page['end']} ({page['total_cells']} cells)")
    for cell in page["cells"]:
        formula = f"  {cell['formula']}" if cell["formula"] else ""
        print(f"  {cell['address']:>4}  {shown(cell)}{formula}")


def main() -> int:
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    output.parent.mkdir(parents=True, exist_ok=True)
    try:
        with gridmint.Workbook.open_path(SOURCE) as wb:
            calculated = wb.calculate()
            print(f"calculated {calculated['formula_count']} formulas "
                  f"at revision {calculated['semantic_revision']}")

            summary = wb.summary()
            print(f"{summary['document_kind']} workbook, fingerprint {summary['fingerprint']['digest_hex'][:16]}...")
            for sheet in summary["sheets"]:
                print(f"  sheet {sheet['name']!r}: {sheet['cell_count']} cells in {sheet['used_range']}")
            print_page(wb, "Sales", "A1", "D9")

            print("edit: Sales!B6 (Marker quantity) = 0")
            wb.set_number("Sales", "B6", 0)
            report = wb.recalculate()
            print(f"recalculated ({report['mode']}, {report['reason']}): "
                  f"{report['evaluated_count']} formulas evaluated, "
                  f"{len(report['changed_cells'])} results changed")
            for changed in report["changed_cells"]:
                value = changed["result"]
                text = repr(value["value"].get("value")) if value["kind"] == "value" else value["code"]
                print(f"  {changed['cell']['sheet_name']}!{changed['cell']['address']} -> {text}")
            print_page(wb, "Sales", "A7", "D9")

            written = wb.save(output, replace_existing=True)
            print(f"saved {output} (sha256 {written['output_sha256'][:16]}..., "
                  f"{written['materialized_count']} results written)")
    except gridmint.GridMintError as error:
        print(f"gridmint error {error.code} ({error.kind}): {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
