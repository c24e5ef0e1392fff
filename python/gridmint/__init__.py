"""GridMint: open, edit, calculate and save spreadsheet workbooks."""

from gridmint import _version
from gridmint._native import SCHEMA_VERSION, GridMintError, Workbook, function_catalog

__all__ = ["GridMintError", "Workbook", "function_catalog", "SCHEMA_VERSION"]

#: The version of the installed package.
__version__: str = _version.version
