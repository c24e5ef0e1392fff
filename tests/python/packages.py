"""A one-sheet SpreadsheetML package built from its parts' text, for tests that need a
package other tools would not write."""

import io
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RELATIONSHIPS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PACKAGE_RELATIONSHIPS = "http://schemas.openxmlformats.org/package/2006/relationships"


def one_sheet_package(sheet_data, *, sheet_name="Sheet1", types="", relationships="", parts=None, entries=(),
                      sheet_target="worksheets/sheet1.xml", compression=zipfile.ZIP_STORED):
    """The package of one sheet whose sheetData holds `sheet_data`. `types` and
    `relationships` add to the content types and to the workbook's relationships, `parts`
    adds parts by name, `entries` adds empty ZIP entries under raw names; the workbook
    names its sheet `sheet_target`."""
    package_parts = {
        "[Content_Types].xml":
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" '
            f'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>{types}</Types>',
        "_rels/.rels":
            f'<Relationships xmlns="{PACKAGE_RELATIONSHIPS}"><Relationship Id="rId1" '
            f'Type="{RELATIONSHIPS}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml":
            f'<workbook xmlns="{MAIN}" xmlns:r="{RELATIONSHIPS}"><sheets>'
            f'<sheet name="{sheet_name}" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels":
            f'<Relationships xmlns="{PACKAGE_RELATIONSHIPS}"><Relationship Id="rId1" '
            f'Type="{RELATIONSHIPS}/worksheet" Target="{sheet_target}"/>{relationships}</Relationships>',
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{MAIN}"><sheetData>{sheet_data}</sheetData></worksheet>',
    }
    package_parts.update(parts or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        for name, text in package_parts.items():
            archive.writestr(name, text)
        for name in entries:
            archive.writestr(zipfile.ZipInfo(name), b"")
    return out.getvalue()


# The metadata part that marks cells with cm="1" as dynamic-array formulas, as the
# keyword arguments of one_sheet_package.
DYNAMIC_ARRAY_METADATA = {
    "types": '<Override PartName="/xl/metadata.xml" '
             'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml"/>',
    "relationships": f'<Relationship Id="rIdMeta" Type="{RELATIONSHIPS}/sheetMetadata" Target="metadata.xml"/>',
    "parts": {
        "xl/metadata.xml":
            f'<metadata xmlns="{MAIN}" '
            'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
            '<metadataTypes><metadataType name="XLDAPR"/></metadataTypes>'
            '<futureMetadata name="XLDAPR"><bk><extLst><ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}">'
            '<xda:dynamicArrayProperties fDynamic="1"/></ext></extLst></bk></futureMetadata>'
            '<cellMetadata><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>',
    },
}
