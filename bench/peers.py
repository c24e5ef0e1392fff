#!/usr/bin/env python3
"""GridMint side by side with the engines and readers people would pick instead.

    python3 bench/peers.py [--scale S] [--repeat N] [--cases read,write,calc,fanout,lookup,mixed]
                           [--mixed-rows 10000,20000]

It makes its own virtual environment (build/peers/venv) with ironcalc, python-calamine,
openpyxl and xlsxwriter from PyPI and GridMint installed from this checkout, generates the
workbooks with xlsxwriter (build/peers/data), runs every measurement in a fresh process and
prints the median of the repeats with the peer/GridMint ratio (above 1: GridMint is faster
or smaller). Memory is the growth of the process's resident set over what it held after
the imports. The peers are never installed into the test environment; CI does not run this.

Workbooks (at scale 1):
  values   1,000,000 numbers (100,000 rows x 10 columns)
  calc     250,000 rows: a number in A, =A{n}*2, =B{n}+A{n}, =IF(A{n}>125000,C{n},B{n}),
           =SUM(B{n}:D{n}) (1,000,000 formulas); the small edit changes one A cell (read by
           4 formulas)
  fanout   100,000 rows: a number in A, =A{n}*2 in B and =$E$1+B{n} in C; the edit changes
           E1, read by 100,000 formulas (wide_edit: the edit and calculate, as the peer's edit
           and evaluate; wide_edit_report: another edit and recalculate, whose report lays
           out the 100,000 changed cells)
  lookup   20,000 keys in A and values in B; 20,000 =VLOOKUP(k,$A$1:$B$20000,2,FALSE) and
           20,000 =MATCH(k,$A$1:$A$20000,0) (ironcalc only with --slow-peers)
  mixed    the sales report of bench/sales_workbook.py at each of --mixed-rows data rows
           (10,000 rows: 81,579 formulas of lookups, conditional aggregates, text and date
           functions); the small edit changes one quantity, read by its row's amount and
           through it by the summary

Cases: read opens the values workbook and reads every cell (gridmint pages read_range,
gridmint-values takes values(), calamine to_python(); values_bytes_per_cell is the growth
with the read values held); write makes the values workbook from Python and saves it
(gridmint-setters one set_number per cell, gridmint-batches apply_changes, gridmint-set-values
set_values in blocks of 100,000 cells), and file_bytes is the size of the written file.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PEER_PACKAGES = ["ironcalc", "python-calamine", "openpyxl", "xlsxwriter"]
CASES = ["read", "write", "calc", "fanout", "lookup", "mixed"]


# ---------------------------------------------------------------- measurement helpers


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def column_letters(index: int) -> str:
    """The letters of a 1-based column number."""
    letters = ""
    while index:
        index, rest = divmod(index - 1, 26)
        letters = chr(ord("A") + rest) + letters
    return letters


class Clock:
    """Named intervals of one worker run."""

    def __init__(self):
        self.figures = {}
        self.base_rss = rss_bytes()

    def time(self, name, call):
        start = time.perf_counter()
        result = call()
        self.figures[name] = time.perf_counter() - start
        return result

    def memory(self, name, count):
        self.figures[name] = (rss_bytes() - self.base_rss) / count


# ---------------------------------------------------------------- workbook generation


def sizes(scale: float) -> dict:
    return {
        "values_rows": max(1, int(100_000 * scale)),
        "values_columns": 10,
        "calc_rows": max(1, int(250_000 * scale)),
        "fanout_rows": max(1, int(100_000 * scale)),
        "lookup_rows": max(1, int(20_000 * scale)),
        "mixed_rows": max(1, int(10_000 * scale)),
    }


def generate(kind: str, path: str, size: dict) -> None:
    import xlsxwriter

    if kind == "mixed":
        import sales_workbook

        return sales_workbook.write(path, size["mixed_rows"])
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Sheet1")
    if kind == "values":
        for row in range(size["values_rows"]):
            for column in range(size["values_columns"]):
                sheet.write_number(row, column, row * 10 + column + 0.5)
    elif kind == "calc":
        for row in range(size["calc_rows"]):
            n = row + 1
            sheet.write_number(row, 0, n)
            sheet.write_formula(row, 1, f"=A{n}*2")
            sheet.write_formula(row, 2, f"=B{n}+A{n}")
            sheet.write_formula(row, 3, f"=IF(A{n}>{size['calc_rows'] // 2},C{n},B{n})")
            sheet.write_formula(row, 4, f"=SUM(B{n}:D{n})")
    elif kind == "fanout":
        for row in range(size["fanout_rows"]):
            n = row + 1
            sheet.write_number(row, 0, n)
            sheet.write_formula(row, 1, f"=A{n}*2")
            sheet.write_formula(row, 2, f"=$E$1+B{n}")
            if row == 0:
                sheet.write_number(0, 4, 1)
    elif kind == "lookup":
        rows = size["lookup_rows"]
        for row in range(rows):
            n = row + 1
            sheet.write_string(row, 0, f"key{(n * 7919) % rows:06d}")
            sheet.write_number(row, 1, n)
            key = f"key{(n * 104729) % rows:06d}"
            sheet.write_formula(row, 2, f'=VLOOKUP("{key}",$A$1:$B${rows},2,FALSE)')
            sheet.write_formula(row, 3, f'=MATCH("{key}",$A$1:$A${rows},0)')
    book.close()


# ---------------------------------------------------------------- workers


def gridmint_open_read(path, size, clock):
    import gridmint

    book = clock.time("open", lambda: gridmint.Workbook.open_path(path))
    cells = size["values_rows"] * size["values_columns"]
    clock.memory("bytes_per_cell", cells)
    end = f"{column_letters(size['values_columns'])}{size['values_rows']}"

    def read_all():
        values = []
        offset = 0
        while offset is not None:
            page = book.read_range("Sheet1", "A1", end, offset=offset, limit=10_000)
            values.extend(cell["source_value"]["value"] for cell in page["cells"])
            offset = page["next_offset"]
        return values

    values = clock.time("read", read_all)
    assert len(values) == cells, len(values)
    clock.figures["open_read"] = clock.figures["open"] + clock.figures["read"]


def gridmint_open_values(path, size, clock):
    import gridmint

    book = clock.time("open", lambda: gridmint.Workbook.open_path(path))
    clock.memory("bytes_per_cell", size["values_rows"] * size["values_columns"])
    rows = clock.time("read", lambda: book.values("Sheet1"))
    assert sum(len(row) for row in rows) == size["values_rows"] * size["values_columns"]
    clock.memory("values_bytes_per_cell", size["values_rows"] * size["values_columns"])
    clock.figures["open_read"] = clock.figures["open"] + clock.figures["read"]


def ironcalc_open_read(path, size, clock):
    import ironcalc

    model = clock.time("open", lambda: ironcalc.load_from_xlsx(path, "en", "UTC"))
    cells = size["values_rows"] * size["values_columns"]
    clock.memory("bytes_per_cell", cells)

    def read_all():
        get = model.get_cell_value
        return [get(0, row, column) for row in range(1, size["values_rows"] + 1)
                for column in range(1, size["values_columns"] + 1)]

    values = clock.time("read", read_all)
    assert len(values) == cells
    clock.figures["open_read"] = clock.figures["open"] + clock.figures["read"]


def calamine_open_read(path, size, clock):
    from python_calamine import CalamineWorkbook

    def open_sheet():
        return CalamineWorkbook.from_path(path).get_sheet_by_name("Sheet1")

    sheet = clock.time("open", open_sheet)
    cells = size["values_rows"] * size["values_columns"]
    clock.memory("bytes_per_cell", cells)
    values = clock.time("read", sheet.to_python)
    clock.memory("values_bytes_per_cell", cells)
    assert sum(len(row) for row in values) == cells
    clock.figures["open_read"] = clock.figures["open"] + clock.figures["read"]


def openpyxl_open_read(path, size, clock):
    import openpyxl

    def open_read():
        book = openpyxl.load_workbook(path, read_only=True, data_only=True)
        return [row for row in book["Sheet1"].iter_rows(values_only=True)]

    values = clock.time("open_read", open_read)
    assert sum(len(row) for row in values) == size["values_rows"] * size["values_columns"]


def number_cells(size):
    for row in range(size["values_rows"]):
        for column in range(size["values_columns"]):
            yield row, column, row * 10 + column + 0.5


def gridmint_write_setters(path, size, clock):
    import gridmint

    letters = [column_letters(c + 1) for c in range(size["values_columns"])]
    cells = [(f"{letters[c]}{r + 1}", v) for r, c, v in number_cells(size)]

    def write():
        book = gridmint.Workbook.create()
        set_number = book.set_number
        for address, value in cells:
            set_number("Sheet1", address, value)
        book.calculate()
        book.save(path, replace_existing=True)

    clock.time("write_save", write)


def gridmint_write_batches(path, size, clock):
    import gridmint

    letters = [column_letters(c + 1) for c in range(size["values_columns"])]
    changes = [{"kind": "set_value", "sheet": "Sheet1", "address": f"{letters[c]}{r + 1}",
                "value": {"kind": "number", "value": v}} for r, c, v in number_cells(size)]

    def write():
        book = gridmint.Workbook.create()
        revision = book.summary()["semantic_revision"]
        for start in range(0, len(changes), 100_000):
            revision = book.apply_changes(revision, changes[start:start + 100_000])["result_revision"]
        book.calculate()
        book.save(path, replace_existing=True)

    clock.time("write_save", write)


def gridmint_write_set_values(path, size, clock):
    import gridmint

    rows = [[row * 10 + column + 0.5 for column in range(size["values_columns"])]
            for row in range(size["values_rows"])]
    # Each call is one edit, within the edit limit of 100,000 operations.
    step = max(1, 100_000 // size["values_columns"])

    def write():
        book = gridmint.Workbook.create()
        for start in range(0, len(rows), step):
            book.set_values("Sheet1", f"A{start + 1}", rows[start:start + step])
        book.calculate()
        book.save(path, replace_existing=True)

    clock.time("write_save", write)


def xlsxwriter_write(path, size, clock):
    import xlsxwriter

    cells = list(number_cells(size))

    def write():
        book = xlsxwriter.Workbook(path)
        sheet = book.add_worksheet("Sheet1")
        write_number = sheet.write_number
        for row, column, value in cells:
            write_number(row, column, value)
        book.close()

    clock.time("write_save", write)


def ironcalc_write(path, size, clock):
    import ironcalc

    cells = [(r + 1, c + 1, v) for r, c, v in number_cells(size)]

    def write():
        model = ironcalc.create("peers", "en", "UTC")
        update = model.update_cell_with_number
        for row, column, value in cells:
            update(0, row, column, value)
        model.save_to_xlsx(path)

    clock.time("write_save", write)


def sample_rows(rows):
    return sorted({1, 2, rows // 2, rows // 2 + 1, rows - 1, rows} - {0})


def formula_count(kind, rows):
    if kind == "mixed":
        import sales_workbook

        return sales_workbook.formula_count(rows)
    return {"calc": 4 * rows, "fanout": 2 * rows, "lookup": 2 * rows}[kind]


def sample_cells(kind, rows):
    """(sheet, address) of the cells whose values the engines must agree on."""
    if kind == "mixed":
        data = [("Data", f"{c}{r + 1}") for r in sample_rows(rows) for c in "EFGHIJKL"]
        # The three blocks of the summary: regions on rows 2-9, 13-20 and 24-31 under their
        # month headers, totals in column Z and on rows 10, 21 and 32.
        summary = [("Summary", a) for a in ("B2", "Y9", "Z9", "B10", "B13", "Y20", "Z20",
                                            "B21", "B24", "M27", "Y31", "Z31", "B32")]
        return data + summary + [("Products", "B2"), ("Products", "B908")]
    columns = {"calc": "BCDE", "fanout": "BC", "lookup": "CD"}[kind]
    return [("Sheet1", f"{c}{r}") for r in sample_rows(rows) for c in columns]


def address_of(address):
    """(row, column), 1-based, of an A1 address."""
    letters = address.rstrip("0123456789")
    column = 0
    for letter in letters:
        column = column * 26 + ord(letter) - ord("A") + 1
    return int(address[len(letters):]), column


def gridmint_value(book, address, sheet="Sheet1"):
    cell = book.read_range(sheet, address, address)["cells"][0]
    result = cell["calculated"]
    if result is None:
        return None
    if result["kind"] != "value":
        return result["code"]
    value = result["value"]
    return value.get("value")


def gridmint_calc(path, size, clock, kind):
    import gridmint

    rows = size[f"{kind}_rows"]
    formulas = formula_count(kind, rows)
    start = time.perf_counter()
    book = clock.time("open", lambda: gridmint.Workbook.open_path(path))
    clock.time("calculate", book.calculate)
    clock.figures["open_calculate"] = time.perf_counter() - start
    clock.memory("bytes_per_formula", formulas)

    def edit(address, value, then, sheet="Sheet1"):
        book.set_number(sheet, address, value)
        return then()

    if kind == "calc":
        clock.time("small_edit", lambda: edit(f"A{rows // 3}", -1, book.recalculate))
    elif kind == "mixed":
        clock.time("small_edit", lambda: edit(f"D{rows // 3}", 77, book.recalculate, "Data"))
    elif kind == "fanout":
        # Each edit is timed with the request after it, as the peer's. The peer's evaluate
        # hands out nothing: calculate does the same work (its summary lists no cells).
        # recalculate also lays out the 100,000 changed cells as Python objects, which the
        # peer has no counterpart of; it runs second, so the first incremental run after
        # the full calculation is the one compared.
        clock.time("wide_edit", lambda: edit("E1", 3, book.calculate))
        report = clock.time("wide_edit_report", lambda: edit("E1", 2, book.recalculate))
        clock.figures["wide_edit_changed"] = len(report["changed_cells"])
        clock.time("feed_page", lambda: book.changes_since(None, limit=100))
    clock.figures["sample"] = [gridmint_value(book, address, sheet)
                               for sheet, address in sample_cells(kind, rows)]


def ironcalc_calc(path, size, clock, kind):
    import ironcalc

    rows = size[f"{kind}_rows"]
    formulas = formula_count(kind, rows)
    start = time.perf_counter()
    model = clock.time("open", lambda: ironcalc.load_from_xlsx(path, "en", "UTC"))
    clock.time("calculate", model.evaluate)
    clock.figures["open_calculate"] = time.perf_counter() - start
    clock.memory("bytes_per_formula", formulas)
    if kind == "calc":
        def edit():
            model.update_cell_with_number(0, rows // 3, 1, -1)
            model.evaluate()
        clock.time("small_edit", edit)
    elif kind == "mixed":
        def edit():
            model.update_cell_with_number(0, rows // 3, 4, 77)
            model.evaluate()
        clock.time("small_edit", edit)
    elif kind == "fanout":
        def edit():
            model.update_cell_with_number(0, 1, 5, 2)
            model.evaluate()
        clock.time("wide_edit", edit)
    sheets = {"Sheet1": 0, "Data": 0, "Prices": 1, "Summary": 2, "Products": 3}
    clock.figures["sample"] = [model.get_cell_value(sheets[sheet], *address_of(address))
                               for sheet, address in sample_cells(kind, rows)]


WORKERS = {
    ("gridmint", "read"): gridmint_open_read,
    ("ironcalc", "read"): ironcalc_open_read,
    ("gridmint-values", "read"): gridmint_open_values,
    ("calamine", "read"): calamine_open_read,
    ("openpyxl-ro", "read"): openpyxl_open_read,
    ("gridmint-setters", "write"): gridmint_write_setters,
    ("gridmint-batches", "write"): gridmint_write_batches,
    ("gridmint-set-values", "write"): gridmint_write_set_values,
    ("xlsxwriter", "write"): xlsxwriter_write,
    ("ironcalc", "write"): ironcalc_write,
    ("gridmint", "calc"): lambda p, s, c: gridmint_calc(p, s, c, "calc"),
    ("ironcalc", "calc"): lambda p, s, c: ironcalc_calc(p, s, c, "calc"),
    ("gridmint", "fanout"): lambda p, s, c: gridmint_calc(p, s, c, "fanout"),
    ("ironcalc", "fanout"): lambda p, s, c: ironcalc_calc(p, s, c, "fanout"),
    ("gridmint", "lookup"): lambda p, s, c: gridmint_calc(p, s, c, "lookup"),
    ("ironcalc", "lookup"): lambda p, s, c: ironcalc_calc(p, s, c, "lookup"),
    ("gridmint", "mixed"): lambda p, s, c: gridmint_calc(p, s, c, "mixed"),
    ("ironcalc", "mixed"): lambda p, s, c: ironcalc_calc(p, s, c, "mixed"),
}


def worker(system, case, path, size):
    if case == "write":
        Path(path).unlink(missing_ok=True)
    clock = Clock()
    WORKERS[(system, case)](path, size, clock)
    if case == "write":
        clock.figures["file_bytes"] = os.path.getsize(path)
    print(json.dumps(clock.figures))


# ---------------------------------------------------------------- driver


def prepare_environment(venv: Path, skip_install: bool) -> Path:
    python = venv / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet",
                        "--disable-pip-version-check", *PEER_PACKAGES], check=True)
    if not skip_install:
        jobs = os.environ.get("GRIDMINT_JOBS") or str(os.cpu_count() or 2)
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=jobs)
        env.setdefault("CCACHE_DIR", str(Path.home() / ".cache" / "gridmint-ccache"))
        env.update(CCACHE_NOHASHDIR="true", CCACHE_BASEDIR=str(ROOT))
        if Path("/usr/bin/cmake").exists():
            env["CMAKE_EXECUTABLE"] = "/usr/bin/cmake"
        print("installing gridmint from the checkout into", venv, flush=True)
        subprocess.run([str(python), "-m", "pip", "install", "--quiet",
                        "--disable-pip-version-check", "--force-reinstall", "--no-deps", str(ROOT)],
                       check=True, env=env)
    return python


def run_worker(python, system, case, path, size):
    completed = subprocess.run([str(python), __file__, "--worker", system, case, path,
                                json.dumps(size)], capture_output=True, text=True)
    if completed.returncode != 0:
        raise RuntimeError(f"{system} {case} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def median_figures(runs):
    keys = runs[0].keys()
    out = {}
    for key in keys:
        values = [run[key] for run in runs]
        out[key] = statistics.median(values) if isinstance(values[0], (int, float)) else values[0]
    return out


def show(value, key):
    if "bytes_per" in key:
        return f"{value:,.0f} B"
    if key == "file_bytes":
        return f"{value / 1e6:,.2f} MB"
    if isinstance(value, float):
        return f"{value * 1000:,.1f} ms" if value < 1 else f"{value:,.2f} s"
    return str(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every workbook's rows")
    parser.add_argument("--repeat", type=int, default=3, help="fresh processes per measurement")
    parser.add_argument("--cases", default="read,write,calc,fanout,lookup,mixed")
    parser.add_argument("--mixed-rows", default=None,
                        help="data rows of the mixed case, comma-separated (default: 10,000 "
                             "times the scale)")
    parser.add_argument("--venv", type=Path, default=ROOT / "build" / "peers" / "venv")
    parser.add_argument("--data", type=Path, default=ROOT / "build" / "peers" / "data")
    parser.add_argument("--skip-install", action="store_true",
                        help="use the GridMint already installed in the venv")
    parser.add_argument("--systems", default=None,
                        help="only these systems, comma-separated (gridmint, ironcalc, ...)")
    parser.add_argument("--show-samples", action="store_true",
                        help="print the sampled values each system calculated")
    parser.add_argument("--slow-peers", action="store_true",
                        help="also run ironcalc on the lookup case (minutes)")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        system, case, path, size = args.worker
        worker(system, case, path, json.loads(size))
        return 0

    cases = [c for c in args.cases.split(",") if c]
    unknown = set(cases) - set(CASES)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    python = prepare_environment(args.venv, args.skip_install)
    args.data.mkdir(parents=True, exist_ok=True)
    size = sizes(args.scale)
    print(f"scale {args.scale}: {json.dumps(size)}; median of {args.repeat} fresh processes")

    runs = []
    for case in cases:
        if case != "mixed":
            runs.append((case, size, f"{args.scale:g}"))
            continue
        rows = args.mixed_rows.split(",") if args.mixed_rows else [size["mixed_rows"]]
        runs.extend((case, dict(size, mixed_rows=int(n)), f"{int(n)}-rows") for n in rows)

    for case, size, label in runs:
        workbook = {"read": "values", "write": None}.get(case, case)
        path = None
        if workbook:
            path = str(args.data / f"{workbook}-{label}.xlsx")
            if not Path(path).exists():
                subprocess.run([str(python), "-c",
                                f"import sys; sys.path.insert(0, {str(Path(__file__).parent)!r});"
                                f"import peers; peers.generate({workbook!r}, {path!r}, {size!r})"],
                               check=True)
        systems = [s for (s, c) in WORKERS if c == case]
        if case == "lookup" and not args.slow_peers:
            systems = [s for s in systems if s != "ironcalc"]
        if args.systems:
            chosen = args.systems.split(",")
            systems = [s for s in systems if s in chosen or s.split("-")[0] in chosen]
        if not systems:
            continue
        results = {}
        for system in systems:
            target = path or str(args.data / f"written-{system}.xlsx")
            results[system] = median_figures(
                [run_worker(python, system, case, target, size) for _ in range(args.repeat)])
        print(f"\n== {case}" + (f" ({size['mixed_rows']:,} data rows)" if case == "mixed" else ""))
        ours = [s for s in systems if s.startswith("gridmint")]
        keys = [k for k in results[systems[0]] if k != "sample" and not k.endswith("_changed")]
        for system in systems:
            row = ", ".join(f"{k} {show(v, k)}" for k, v in results[system].items() if k != "sample")
            print(f"  {system:18} {row}")
            if args.show_samples and "sample" in results[system]:
                print(f"  {'':18} sample {json.dumps(results[system]['sample'])}")
        for peer in (s for s in systems if not s.startswith("gridmint")):
            for mine in ours:
                ratios = []
                for key in keys:
                    a, b = results[peer].get(key), results[mine].get(key)
                    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b > 0:
                        ratios.append(f"{key} {a / b:.2f}")
                if ratios:
                    print(f"  {peer}/{mine}: " + ", ".join(ratios))
        if "ironcalc" in results and "gridmint" in results and "sample" in results["gridmint"]:
            ours_sample, theirs = results["gridmint"]["sample"], results["ironcalc"]["sample"]
            agree = all(isinstance(a, (int, float)) and isinstance(b, (int, float))
                        and abs(a - b) <= 1e-9 * max(1.0, abs(a)) or a == b
                        for a, b in zip(ours_sample, theirs))
            print(f"  sampled values agree: {agree}" + ("" if agree else f" {ours_sample} vs {theirs}"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
