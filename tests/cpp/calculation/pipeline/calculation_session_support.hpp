#pragma once

// Sessions built from A1 cells for the calculation-run tests, with one call that plans,
// runs and installs a calculation the way the interop service does, and a reader of the
// installed results.

#include <charconv>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "calculation/pipeline/calculation_run.hpp"
#include "calculation/pipeline/edit_batch.hpp"
#include "calculation/pipeline/recalculation_decision.hpp"
#include "workbook/address.hpp"
#include "workbook/stored_cell_walk.hpp"
#include "workbook/workbook_fixtures.hpp"

namespace gridmint::calculation::pipeline::testing {

namespace fixtures = gridmint::workbook::testing;

struct CellText {
    std::string address;  // "B2", or "Sheet2!B2" for the sheet of that name
    // "=..." a formula, "@=..." a dynamic-array formula without a recorded spill range,
    // "~=..." one entered as an ordinary formula that may give an array (as an edit enters it),
    // "@{A1:B2}=..." one that recorded that spill range, "{A1:B2}=..." a legacy array
    // formula over that range, "'..." the text after the apostrophe, else a number or,
    // when it is none, text.
    std::string content;
};

inline workbook::CellAddress parse_address(const std::string& text) {
    return workbook::CellAddress::parse_a1(text).value();
}

inline workbook::CellContent content_of(const std::string& text) {
    if (!text.empty() && text.front() == '=') return fixtures::formula(text.substr(1));
    if (!text.empty() && text.front() == '\'') return fixtures::text(text.substr(1));
    const bool dynamic = text.rfind("@{", 0) == 0;
    if (text.rfind("{", 0) == 0 || dynamic) {
        const std::size_t open = dynamic ? 2 : 1, colon = text.find(':'), close = text.find("}=");
        auto range =
            workbook::CellRange::create(parse_address(text.substr(open, colon - open)),
                                        parse_address(text.substr(colon + 1, close - colon - 1)));
        if (dynamic)
            return fixtures::formula(
                text.substr(close + 2),
                workbook::formula_metadata::DynamicArray{range.value(), false});
        return fixtures::formula(text.substr(close + 2),
                                 workbook::formula_metadata::LegacyArray{range.value(), false});
    }
    if (text.rfind("~=", 0) == 0)
        return fixtures::formula(
            text.substr(2), workbook::formula_metadata::DynamicArray{std::nullopt, false, true});
    if (text.rfind("@=", 0) == 0)
        return fixtures::formula(text.substr(2),
                                 workbook::formula_metadata::DynamicArray{std::nullopt, false});
    try {
        std::size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size()) return fixtures::number(value);
    } catch (...) {
    }
    return fixtures::text(text);
}

// Sheets "Sheet1" (id 1) up to the highest "SheetN" a cell names (id N); a sheet no
// cell names but a later one does is there, empty. `hidden_rows` are Sheet1's.
inline CalculationSession session_of(const std::vector<CellText>& cells,
                                     std::vector<std::uint32_t> hidden_rows = {}) {
    std::vector<workbook::Sheet> sheets;
    sheets.push_back(fixtures::new_sheet(1, "Sheet1"));
    for (const CellText& cell : cells) {
        std::string address = cell.address;
        std::size_t sheet = 0;
        if (auto bang = address.find('!'); bang != std::string::npos) {
            sheet = std::stoul(address.substr(5, bang - 5)) - 1;  // "SheetN!"
            address = address.substr(bang + 1);
            while (sheets.size() <= sheet) {
                const auto id = static_cast<std::uint32_t>(sheets.size() + 1);
                sheets.push_back(fixtures::new_sheet(id, "Sheet" + std::to_string(id)));
            }
        }
        auto at = parse_address(address);
        sheets[sheet].set_cell(at.row(), at.column(), content_of(cell.content), {});
    }
    sheets[0].set_hidden_rows(workbook::RowSpans::of_rows(std::move(hidden_rows)));
    auto model = fixtures::build(std::move(sheets));
    return CalculationSession::open(draft::WorkbookDraft::from_read(
        std::make_shared<const workbook::WorkbookModel>(std::move(model)), {}, nullptr));
}

// Plans, runs and installs one calculation.
inline std::expected<CalculationDelta, SessionError> calculate(
    CalculationSession& session, RecalculationMode mode = RecalculationMode::Auto,
    CalculationOptions options = {}) {
    auto token = CancellationToken::create();
    auto request = choose_recalculation_mode(session, mode, std::move(options), token);
    if (!request) return std::unexpected(request.error());
    auto outcome = run_calculation_request(std::move(*request));
    if (!outcome) return std::unexpected(outcome.error());
    return record_calculation_delta(session, std::move(*outcome));
}

inline draft::batch::EditOperation set_value(const std::string& address, double value,
                                             std::uint32_t sheet = 1) {
    auto at = parse_address(address);
    return draft::batch::op::SetValue{sheet, at.row(), at.column(),
                                      workbook::CellValue::number(value)};
}

inline draft::batch::EditOperation set_text(const std::string& address, std::string text,
                                            std::uint32_t sheet = 1) {
    auto at = parse_address(address);
    return draft::batch::op::SetValue{sheet, at.row(), at.column(),
                                      workbook::CellValue::text(std::move(text))};
}

inline draft::batch::EditOperation set_formula(const std::string& address, std::string formula,
                                               std::uint32_t sheet = 1) {
    auto at = parse_address(address);
    return draft::batch::op::SetFormula{sheet, at.row(), at.column(), std::move(formula)};
}

inline draft::batch::EditOperation clear_cell(const std::string& address, std::uint32_t sheet = 1) {
    auto at = parse_address(address);
    return draft::batch::op::ClearCell{sheet, at.row(), at.column()};
}

inline bool edit(CalculationSession& session, draft::batch::EditOperation operation) {
    std::vector<draft::batch::EditOperation> operations;
    operations.push_back(std::move(operation));
    auto applied =
        apply_edit_batch_uncancellable(session, session.revision(), std::move(operations));
    if (!applied) return false;
    return install_edit_outcome(session, std::move(*applied)).has_value();
}

// The installed result of a cell as text: a number in shortest form, text as is, TRUE or
// FALSE, an error literal, "unavailable:<reason code>[:<detail>]", or "none".
inline std::string result_text(const store::CalculatedResult& result) {
    if (const auto* cause = std::get_if<store::UnavailableResult>(&result)) {
        std::string out = "unavailable:" + std::string(base::error_code(cause->reason()));
        if (cause->detail()) out += ":" + *cause->detail();
        return out;
    }
    const workbook::CellValue& value = std::get<workbook::CellValue>(result);
    switch (value.kind()) {
        case workbook::CellValue::Kind::Blank:
            return "blank";
        case workbook::CellValue::Kind::Number: {
            char buffer[32];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, value.as_number()).ptr;
            return std::string(buffer, end);
        }
        case workbook::CellValue::Kind::Text:
            return "'" + value.as_text();
        case workbook::CellValue::Kind::Logical:
            return value.as_logical() ? "TRUE" : "FALSE";
        case workbook::CellValue::Kind::Error:
            return std::string(workbook::error_literal(value.as_error()));
    }
    return "?";
}

inline std::string shown(const CalculationSession& session, const std::string& address,
                         std::uint32_t sheet = 1) {
    if (!session.installed_calculation) return "none";
    auto at = parse_address(address);
    auto cell =
        store::calculation_store_cell(*session.installed_calculation, sheet, at.row(), at.column());
    return !cell ? "none" : result_text(cell->result);
}

// A calculation store cell by cell as text ("sheet!row,column result origin[ @anchor row]"),
// and the count of its exact decimal results.
inline std::vector<std::string> store_lines(const store::CalculationStore& calculation) {
    std::vector<std::string> lines;
    auto walk = store::calculation_store_cells(calculation);
    while (auto entry = workbook::next_stored_calculation_cell(walk)) {
        std::string line =
            std::to_string(entry->sheet.value()) + "!" + std::to_string(entry->address.row()) +
            "," + std::to_string(entry->address.column()) + " " + result_text(entry->value.result) +
            " " + std::string(store::cell_origin_word(entry->value.origin));
        if (entry->value.placement)
            line += " @" + std::to_string(entry->value.placement->anchor.row);
        lines.push_back(std::move(line));
    }
    auto decimals = store::calculation_store_formula_results(calculation);
    lines.push_back("results " + std::to_string(decimals.remaining()));
    return lines;
}

// Everything a store holds, by cell.
struct StoredParts {
    std::optional<store::CalculatedCell> shown;
    std::optional<store::CalculatedResult> own;
    std::optional<Decimal> decimal;
    std::vector<store::CellKey> members;
    friend bool operator==(const StoredParts&, const StoredParts&) = default;
};

inline std::map<store::CellKey, StoredParts> contents(const store::CalculationStore& calculation) {
    std::map<store::CellKey, StoredParts> out;
    auto cells = store::calculation_store_cells(calculation);
    while (auto item = cells.next())
        out[store::CellKey::from_stored_key(item->key)].shown = item->value;
    auto results = store::calculation_store_formula_results(calculation);
    while (auto item = results.next())
        out[store::CellKey::from_stored_key(item->key)].own = item->value;
    for (auto& [key, record] : out) {
        record.decimal = store::calculation_store_decimal(calculation, key);
        const store::AnchorMembers members =
            store::calculation_store_anchor_members(calculation, key);
        record.members.assign(members.begin(), members.end());
    }
    return out;
}

}  // namespace gridmint::calculation::pipeline::testing
