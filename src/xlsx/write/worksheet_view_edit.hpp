#pragma once

// The frozen pane of a source worksheet part: the view with workbookViewId 0 gets exactly
// one `pane`, the draft's, as its first child, or loses its pane (and the `pane` attribute
// of its selections) when the draft has none. A `sheetViews` without such a view gets one
// appended, an empty `sheetViews` is replaced by a full one, and a worksheet without
// `sheetViews` gets one before its first child other than `sheetPr` and `dimension`.
// Inserted elements take the prefix of the element around them; everything else keeps its
// bytes. Elements and attributes are recognised by local name; namespaces are not read.

#include <optional>
#include <string>
#include <string_view>

#include "workbook/presentation.hpp"
#include "xlsx/write/write_error.hpp"
#include "xlsx/write/write_limits.hpp"

namespace gridmint::xlsx::write {

WriteResult<std::string> patch_frozen_panes(std::string_view source, std::string_view part_name,
                                            const std::optional<workbook::FrozenPane>& frozen_pane,
                                            const XlsxWriteLimits& limits);

// The `pane` element of a frozen pane, unprefixed, as the canonical worksheet writes it:
// <pane xSplit="3" ySplit="2" topLeftCell="D3" activePane="bottomRight" state="frozen"/>.
std::string frozen_pane_element(const workbook::FrozenPane& pane, std::string_view name = "pane");

}  // namespace gridmint::xlsx::write
