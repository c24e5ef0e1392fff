#!/usr/bin/env python3
"""The time the extension takes to lay out large results as Python objects.

    python3 bench/result_dicts.py [--rows N] [--repeat R] [--against DIR ...]

Generates a fanout workbook with GridMint itself (N rows: a number in A, =A{n}*2 in B,
=$E$1+B{n} in C), then in each of R fresh processes per build opens and calculates it,
edits E1 and times:
  recalculate    the incremental recalculation whose report lists the N changed C cells
                 (the engine's run and the report's dictionaries);
  changes_since  the change feed's page holding that report's delta;
  read_range     a page of 10,000 cells of B and C (read once before, to warm the range);
each followed by its "gc" figure: the collections that the next allocations of containers
run once the result is built, with the result kept (the youngest generation, left pending
while the extension built the result).
Every build given with --against (a directory holding a `gridmint` package, such as a
copy of an installed one) runs too, interleaved with the installed package process by
process, so that the machine's drift falls on both alike. Prints the medians.

One worker under callgrind counts the instructions of a builder alone, for example:
    python3 bench/result_dicts.py --rows 20000 --repeat 0 --workbook /tmp/fanout.xlsx
    PYTHONHASHSEED=0 valgrind --tool=callgrind \
        --toggle-collect='gridmint::bindings::python::calculation_report_dict(*const&)' \
        python3 bench/result_dicts.py --worker /tmp/fanout.xlsx 20000
(changes_since_dict and read_range_dict for the other two; the latter counts both reads
of its page). The pattern's end keeps out the builders' inner lambdas, whose entry would
toggle the count off again; a fixed hash seed keeps the dictionaries' probe sequences, and
so the counts, the same from run to run.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def make_workbook(path: Path, rows: int) -> None:
    import gridmint

    with gridmint.Workbook.create() as book:
        sheet = book.summary()["sheets"][0]["name"]
        book.set_number(sheet, "E1", 1)
        for first in range(1, rows + 1, 3000):  # batches within the edit limits
            batch = []
            for row in range(first, min(first + 3000, rows + 1)):
                batch += [
                    {"kind": "set_value", "sheet": sheet, "address": f"A{row}",
                     "value": {"kind": "number", "value": row}},
                    {"kind": "set_formula", "sheet": sheet, "address": f"B{row}", "formula": f"=A{row}*2"},
                    {"kind": "set_formula", "sheet": sheet, "address": f"C{row}", "formula": f"=$E$1+B{row}"},
                ]
            book.apply_changes(book.summary()["semantic_revision"], batch)
        book.calculate()  # a workbook is saved with its results
        book.save(str(path))


def timed(figures, name, call):
    """Times `call`, then the collections that the next allocations of containers run (the
    one the result left pending), with the result kept."""
    collections = []

    def watch(phase, info):
        now = time.perf_counter()
        if phase == "start":
            collections.append(now)
        else:
            collections[-1] = now - collections[-1]

    gc.collect()
    start = time.perf_counter()
    result = call()
    figures[name] = time.perf_counter() - start
    gc.callbacks.append(watch)
    for _ in range(10):
        [].append(None)
    gc.callbacks.remove(watch)
    figures[name + " gc"] = sum(collections)
    return result


def worker(path: str, rows: int) -> None:
    import gridmint

    figures = {}
    book = gridmint.Workbook.open_path(path)
    sheet = book.summary()["sheets"][0]["name"]
    book.calculate()
    book.set_number(sheet, "E1", 2)
    report = timed(figures, "recalculate", book.recalculate)
    assert len(report["changed_cells"]) == rows, len(report["changed_cells"])
    cursor = report["cursor"] - 1  # the feed up to the delta before the report's
    del report
    page = timed(figures, "changes_since", lambda: book.changes_since(cursor, limit=1))
    assert len(page["deltas"][0]["changed_cells"]) == rows
    del page
    last = min(rows, 5000)
    book.read_range(sheet, "B1", f"C{last}", limit=10000)
    page = timed(figures, "read_range", lambda: book.read_range(sheet, "B1", f"C{last}", limit=10000))
    assert len(page["cells"]) == 2 * last
    print(json.dumps(figures))


def run_worker(build, path, rows):
    env = dict(os.environ)
    if build is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build), env.get("PYTHONPATH")]))
    completed = subprocess.run([sys.executable, __file__, "--worker", str(path), str(rows)],
                               capture_output=True, text=True, env=env)
    if completed.returncode != 0:
        raise RuntimeError(f"worker for {build or 'installed'} failed:\n{completed.stderr}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5, help="fresh processes per build")
    parser.add_argument("--against", type=Path, action="append", default=[],
                        help="a directory holding another build's gridmint package")
    parser.add_argument("--workbook", type=Path,
                        help="the workbook's file, kept (made when missing) instead of a temporary one")
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]))
        return

    builds = [None] + [path.resolve() for path in args.against]
    with tempfile.TemporaryDirectory() as folder:
        path = args.workbook or Path(folder) / f"fanout-{args.rows}.xlsx"
        if not path.exists():
            make_workbook(path, args.rows)
        runs = {build: [] for build in builds}
        for _ in range(args.repeat):
            for build in builds:
                runs[build].append(run_worker(build, path, args.rows))
    if args.repeat == 0:
        return
    print(f"{args.rows:,} rows, median of {args.repeat} fresh processes per build")
    names = list(runs[None][0])
    print(f"{'build':<32}" + "".join(f"{name:>17}" for name in names))
    for build, figures in runs.items():
        medians = [statistics.median(run[name] for run in figures) for name in names]
        label = "installed" if build is None else str(build)
        print(f"{label[-32:]:<32}" + "".join(f"{value * 1000:>14.1f} ms" for value in medians))


if __name__ == "__main__":
    main()
