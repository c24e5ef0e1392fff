#include "interop/service/edit.hpp"

#include <utility>

#include "workbook/address.hpp"

namespace gridmint::interop::service::edit {

using C = WorkbookChangeDto;

WorkbookChangeDto set_cell_value_change(std::string sheet, std::string address, WritableCellValueDto value) {
    return C{C::SetValue{std::move(sheet), std::move(address), std::move(value)}};
}

WorkbookChangeDto set_formula_change(std::string sheet, std::string address, std::string formula,
                                     std::optional<std::string> dynamic_range) {
    return C{C::SetFormula{std::move(sheet), std::move(address), std::move(formula), std::move(dynamic_range)}};
}

WorkbookChangeDto clear_cell_change(std::string sheet, std::string address) {
    return C{C::ClearCell{std::move(sheet), std::move(address)}};
}

WorkbookChangeDto add_sheet_change(std::string name) { return C{C::AddSheet{std::move(name)}}; }

WorkbookChangeDto rename_sheet_change(std::string sheet, std::string new_name) {
    return C{C::RenameSheet{std::move(sheet), std::move(new_name)}};
}

bool stored_cell_exists(const SessionState& state, std::string_view sheet_name, std::string_view address_text) {
    const workbook::Sheet* sheet = state.session.workbook->sheet_by_name(sheet_name);
    if (!sheet) return false;
    auto address = workbook::CellAddress::parse_a1(address_text);
    return address && sheet->cell(address->row(), address->column()) != nullptr;
}

void after_installed_edit(SessionState& state, const EditReceiptDto& receipt) {
    if (receipt.result_revision != receipt.base_revision) invalidate_pending_preview(state);
}

}  // namespace gridmint::interop::service::edit
