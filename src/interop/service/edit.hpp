#pragma once

// The pieces of the edit service that belong to the service itself: the one change each
// single edit builds, what `clear_cell` reports, and what an installed edit does to the
// pending preview. Converting, running and installing a batch go through the change
// conversion (interop/change_conversion.hpp) and the calculation session's edit batch.

#include <optional>
#include <string>
#include <string_view>

#include "interop/contract.hpp"
#include "interop/requests.hpp"
#include "interop/service/session_state.hpp"

namespace gridmint::interop::service::edit {

// The changes of the single edits; texts are passed on unchecked.
WorkbookChangeDto set_cell_value_change(std::string sheet, std::string address, WritableCellValueDto value);
WorkbookChangeDto set_formula_change(std::string sheet, std::string address, std::string formula,
                                     std::optional<std::string> dynamic_range);
WorkbookChangeDto clear_cell_change(std::string sheet, std::string address);
WorkbookChangeDto add_sheet_change(std::string name);
WorkbookChangeDto rename_sheet_change(std::string sheet, std::string new_name);

// Whether a stored cell exists at the address before a clear. A sheet or an address that
// does not resolve answers false here; the conversion of the clear reports the failure.
bool stored_cell_exists(const SessionState& state, std::string_view sheet, std::string_view address);

// After an edit was installed: a pending preview is dropped when the revision moved and
// stays when it did not.
void after_installed_edit(SessionState& state, const EditReceiptDto& receipt);

}  // namespace gridmint::interop::service::edit
