"""The typed face of the package: the stubs of gridmint._native agree with the module
(stubtest), a program that calls every method type-checks under mypy --strict, and runs."""

import subprocess
import sys
from pathlib import Path

import gridmint
import typed_usage

HERE = Path(__file__).resolve().parent
# mypy's cache outlives the run, so that a later run checks only what changed.
CACHE = HERE.parents[1] / "build" / "mypy-cache"


def run_mypy_tool(*arguments):
    completed = subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True,
                               cwd=HERE)
    assert completed.returncode == 0, completed.stdout + completed.stderr


def test_the_package_is_typed():
    package = Path(gridmint.__file__).parent
    assert (package / "py.typed").is_file()
    assert (package / "_native.pyi").is_file()
    assert gridmint.__version__.count(".") == 2


def test_stubs_agree_with_the_module():
    run_mypy_tool("mypy.stubtest", "gridmint._native")


def test_a_program_using_every_method_type_checks_strictly():
    run_mypy_tool("mypy", "--strict", "--cache-dir", str(CACHE),
                  str(HERE / "typed_usage.py"))


def test_the_typed_program_runs(tmp_path):
    seen = typed_usage.exercise(str(tmp_path))
    assert seen[0] == gridmint.__version__
    assert "interop.sheet.not_found input None" in seen
