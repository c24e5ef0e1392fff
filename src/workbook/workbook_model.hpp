#pragma once

// The whole workbook as the engine holds it: sheets in workbook order, defined names,
// calculation hints and date system, what the reader recorded about the source, and the
// indexes over them (sheet ids and names, defined names by scope, the TableIndex, and the
// sheet store that lets the semantic fingerprint rehash per sheet). A built model is
// immutable and shared; edits produce a new model from a changed copy of the content.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/cancellation.hpp"
#include "workbook/digest_cell.hpp"
#include "workbook/fingerprint.hpp"
#include "workbook/outcome.hpp"
#include "workbook/sheet.hpp"
#include "workbook/table_index.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook {

// What the package reader records about where the workbook came from. The model stores
// and copies it without looking inside.
struct SourceRecord {
    std::uint64_t value = 0;
    std::uint8_t flag = 0;
    friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

// A non-fatal finding of the package reader (a code such as "xlsx.table.invalid", its
// message and an optional detail).
struct Diagnostic {
    std::string code;
    std::string message;
    std::optional<std::string> detail{};
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

struct Provenance {
    Provider provider;
    std::optional<Digest> package_digest{};  // SHA-256 of the package bytes read
    friend bool operator==(const Provenance&, const Provenance&) = default;
};

// The slot in which the calculation pipeline keeps its analysis of one model, guarded by
// its own lock; the model only makes it empty and replaces it. A mutex does not record a
// failure under it, so the pipeline marks the slot `poisoned` itself; a poisoned slot is
// never used again.
struct AnalysisCacheSlot {
    std::mutex lock;
    std::shared_ptr<const void> analysis;
    bool poisoned = false;  // guarded by `lock`
};

// The content a model is built from: the reader's result, or an edited draft.
// A sheet of the source workbook that the model does not hold: a chart sheet, a dialog
// sheet or a macro sheet. Its name and id stay taken (no worksheet may have them), a
// formula that names it gives #REF!, and a save that patches the source keeps it, and the
// names scoped to it, in its place; a new package holds worksheets only.
enum class OtherSheetKind : std::uint8_t { Chartsheet, Dialogsheet, Macrosheet };

// "chartsheet", "dialogsheet", "macrosheet".
std::string_view other_sheet_kind_word(OtherSheetKind kind);
std::optional<OtherSheetKind> other_sheet_kind_from_word(std::string_view word);

struct OtherSheet {
    std::string name;
    std::string folded_name;  // fold_name_key(name)
    std::uint32_t id = 0;
    OtherSheetKind kind = OtherSheetKind::Chartsheet;
    SheetVisibility visibility = SheetVisibility::Visible;
    // Its place among all the sheets of the source workbook, in their order.
    std::uint32_t position = 0;
    std::vector<DefinedName> defined_names{};  // scoped to it, as read
    friend bool operator==(const OtherSheet&, const OtherSheet&) = default;
};

struct WorkbookContent {
    std::vector<Sheet> sheets;
    std::vector<OtherSheet> other_sheets{};
    std::vector<DefinedName> defined_names{};
    std::vector<Diagnostic> diagnostics{};
    DateSystem date_system = DateSystem::Excel1900;
    CalculationHints calculation_hints{};
    std::optional<SourceRecord> source{};
    Provenance provenance{};
};

class WorkbookModel {
public:
    // One visible sheet "Sheet1" with id 1, nothing else; provenance writer_provider().
    static WorkbookModel new_default();

    const std::optional<SourceRecord>& source() const { return content_.source; }
    const std::vector<Sheet>& sheets() const { return content_.sheets; }
    const std::vector<OtherSheet>& other_sheets() const { return content_.other_sheets; }
    const std::vector<DefinedName>& defined_names() const { return content_.defined_names; }
    const std::vector<Diagnostic>& diagnostics() const { return content_.diagnostics; }
    const Provenance& provenance() const { return content_.provenance; }
    DateSystem date_system() const { return content_.date_system; }
    const CalculationHints& calculation_hints() const { return content_.calculation_hints; }
    // Built with the model, or on first use after the model was changed in place.
    const SheetStore& sheet_store() const;
    const TableIndex& table_index() const { return table_index_; }
    const std::shared_ptr<AnalysisCacheSlot>& analysis_cache() const { return analysis_cache_; }
    std::uint64_t semantic_revision() const { return semantic_revision_; }
    const DigestCell& semantic_fingerprint_slot() const { return semantic_fingerprint_; }

    const Sheet* sheet_by_id(std::uint32_t id) const;
    std::optional<std::size_t> sheet_index_by_name(std::string_view name) const;
    // The same for a name already folded (as Sheet::folded_name holds it).
    std::optional<std::size_t> sheet_index_by_folded_name(std::string_view folded_name) const;
    // The greatest sheet id, the sheets the model does not hold included; none without
    // sheets.
    std::optional<std::uint32_t> largest_sheet_id() const;
    const Sheet* sheet_by_name(std::string_view name) const;
    // The sheet the model does not hold that has this folded name, or null.
    const OtherSheet* other_sheet_by_folded_name(std::string_view folded_name) const;
    // Only in exactly that scope (0 = workbook); no fallback from a sheet to the workbook.
    const DefinedName* find_defined_name(std::uint32_t scope, std::string_view name) const;

    // Replaces the analysis cache with an empty one when the revision changes. For the
    // model's owner, before the model is shared.
    void set_semantic_revision(std::uint64_t revision);

    // ---- Changing the model in place ----
    // For an edit batch of cell changes (values, formulas, formats) while its caller holds
    // the model alone: nothing but the batch can see it, so the sheets are changed where
    // they are instead of in copies. The batch must keep every sheet's id, name,
    // visibility and tables, which the model's indexes describe.
    //
    // The sheets, for changing their cells. The sheet store's copies of the sheets are
    // dropped first, so that the cell stores are held by the sheets alone and change in
    // place; the store is built again when a fingerprint asks for it. The semantic
    // fingerprint is forgotten.
    std::vector<Sheet>& sheets_for_cell_edit();
    // For an edit batch that only adds sheets, under the same rule: the sheet goes after
    // the others and into the indexes and the sheet store as rebuilding the model would
    // enter it, at a cost that does not grow with the sheets already there. It must have
    // no tables, and an id and a folded name no sheet has (else std::logic_error, with the
    // model unchanged). The semantic fingerprint is forgotten.
    void append_sheet_in_place(Sheet sheet);
    // Ends either edit: the revision the batch gave the workbook, with a new empty analysis
    // cache, as a model rebuilt after the batch would have.
    void finish_cell_edit(std::uint64_t revision);

    // The semantic fingerprint through the model's slot.
    FingerprintResult semantic_fingerprint_cancellable(calculation::CancellationCheck check) const;
    FingerprintResult semantic_fingerprint_for_targets(calculation::CancellationCheck check) const;

private:
    friend std::expected<WorkbookModel, WorkbookModelError> build_workbook_snapshot(
        WorkbookContent);
    friend CancellableResult<WorkbookModel> rebuild_workbook_snapshot(
        WorkbookContent, const WorkbookModel*, const std::set<std::uint32_t>&,
        calculation::CancellationCheck);

    WorkbookModel() = default;

    // The sheet store once built; its lock guards building it on first use, which
    // readers of a shared model may ask for at the same time. Models copied from one
    // another share the slot while they have the same sheets.
    struct SheetStoreSlot {
        std::mutex lock;
        std::optional<SheetStore> store;
    };

    WorkbookContent content_;
    std::shared_ptr<SheetStoreSlot> sheet_store_;
    std::shared_ptr<AnalysisCacheSlot> analysis_cache_;
    // (sheet id, position) by ascending id, and positions by ascending folded sheet name:
    // flat, so that the model an edit makes copies them as two blocks, not a node a sheet.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sheet_id_index_;
    std::vector<std::uint32_t> sheet_name_index_;
    TableIndex table_index_;
    std::map<std::uint32_t, std::map<std::string, std::size_t, std::less<>>> defined_name_index_;
    std::uint64_t semantic_revision_ = 0;
    DigestCell semantic_fingerprint_;
};

// Checks sheet ids and names, defined-name scopes and names, builds the TableIndex and the
// sheet store. Not cancellable; the reader calls it once all parts are read.
std::expected<WorkbookModel, WorkbookModelError> build_workbook_snapshot(WorkbookContent content);

// The same checks after an edit batch, asking `check` before each sheet, each defined name
// and the sheet store. When the previous sheets kept their ids position by position (with
// or without sheets added after them), the previous sheet store is reused: the sheets named
// in `changed_sheet_ids` are replaced (each id must be a sheet of the content, else
// UnknownSheetId) and the added ones inserted; otherwise it is rebuilt.
CancellableResult<WorkbookModel> rebuild_workbook_snapshot(
    WorkbookContent content, const WorkbookModel* previous,
    const std::set<std::uint32_t>& changed_sheet_ids, calculation::CancellationCheck check);

}  // namespace gridmint::workbook
