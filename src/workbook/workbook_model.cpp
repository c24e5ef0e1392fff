#include "workbook/workbook_model.hpp"

#include <stdexcept>
#include <utility>

#include "workbook/names.hpp"

namespace gridmint::workbook {

using calculation::CancellationCheck;
using Kind = WorkbookModelErrorKind;

namespace {

// The id and name indexes, the defined-name index and the folded defined names, checked
// in workbook order; also whether every sheet kept the id of `previous`'s sheet at its
// position.
struct Indexes {
    std::map<std::uint32_t, std::size_t> sheet_ids;
    std::map<std::string, std::size_t, std::less<>> sheet_names;
    std::map<std::uint32_t, std::map<std::string, std::size_t, std::less<>>> defined_names;
    FoldedNameSet defined_name_keys;
    bool identity_order_kept = false;
};

template <class Check>
CancellableResult<Indexes> build_indexes(const WorkbookContent& content, const WorkbookModel* previous,
                                         const Check& cancelled) {
    Indexes indexes;
    indexes.identity_order_kept = previous != nullptr && previous->sheets().size() == content.sheets.size();
    for (std::size_t p = 0; p < content.sheets.size(); ++p) {
        if (cancelled()) return std::unexpected(Cancelled{});
        const Sheet& sheet = content.sheets[p];
        if (!indexes.sheet_ids.emplace(sheet.id().value(), p).second)
            return std::unexpected(WorkbookModelError::make<Kind::DuplicateSheetId>(sheet.id().value()));
        if (!indexes.sheet_names.emplace(sheet.folded_name(), p).second)
            return std::unexpected(WorkbookModelError::make<Kind::DuplicateSheetName>(sheet.name()));
        if (indexes.identity_order_kept && previous->sheets()[p].id() != sheet.id())
            indexes.identity_order_kept = false;
    }
    for (std::size_t q = 0; q < content.defined_names.size(); ++q) {
        if (cancelled()) return std::unexpected(Cancelled{});
        const DefinedName& name = content.defined_names[q];
        if (name.scope != 0 && !indexes.sheet_ids.contains(name.scope))
            return std::unexpected(WorkbookModelError::make<Kind::DefinedNameUnknownSheet>(name.scope));
        if (!indexes.defined_names[name.scope].emplace(name.folded_name, q).second)
            return std::unexpected(WorkbookModelError::make<Kind::DuplicateDefinedName>(name.name));
        indexes.defined_name_keys.insert(name.folded_name);
    }
    return indexes;
}

std::vector<TableIndexSheet> table_index_input(const std::vector<Sheet>& sheets) {
    std::vector<TableIndexSheet> out;
    out.reserve(sheets.size());
    for (const Sheet& sheet : sheets) out.push_back({sheet.id(), sheet.tables()});
    return out;
}

std::vector<std::pair<base::u128, Sheet>> sheet_store_input(const std::vector<Sheet>& sheets) {
    std::vector<std::pair<base::u128, Sheet>> pairs;
    pairs.reserve(sheets.size());
    for (std::size_t p = 0; p < sheets.size(); ++p) pairs.emplace_back(base::u128{p}, sheets[p]);
    return pairs;
}

}  // namespace

WorkbookModel WorkbookModel::new_default() {
    WorkbookContent content;
    content.sheets.push_back(
        Sheet::create(SheetId::create(1).value(), "Sheet1", "sheet1", SheetVisibility::Visible));
    content.provenance = Provenance{writer_provider(), std::nullopt};
    auto model = build_workbook_snapshot(std::move(content));
    if (!model) throw std::logic_error("the default workbook is valid");
    return std::move(*model);
}

std::expected<WorkbookModel, WorkbookModelError> build_workbook_snapshot(WorkbookContent content) {
    auto never = [] { return false; };
    auto indexes = build_indexes(content, nullptr, never);
    if (!indexes) return std::unexpected(std::get<WorkbookModelError>(std::move(indexes.error())));
    auto tables = TableIndex::build(table_index_input(content.sheets), indexes->defined_name_keys);
    if (!tables) return std::unexpected(std::move(tables.error()));

    WorkbookModel model;
    model.sheet_store_ = std::make_shared<WorkbookModel::SheetStoreSlot>();
    model.sheet_store_->store = SheetStore::bulk_build(sheet_store_input(content.sheets));
    model.content_ = std::move(content);
    model.analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    model.sheet_id_index_ = std::move(indexes->sheet_ids);
    model.sheet_name_index_ = std::move(indexes->sheet_names);
    model.defined_name_index_ = std::move(indexes->defined_names);
    model.table_index_ = std::move(*tables);
    return model;
}

CancellableResult<WorkbookModel> rebuild_workbook_snapshot(WorkbookContent content,
                                                           const WorkbookModel* previous,
                                                           const std::set<std::uint32_t>& changed_sheet_ids,
                                                           CancellationCheck check) {
    auto indexes = build_indexes(content, previous, check);
    if (!indexes) return std::unexpected(std::move(indexes.error()));
    auto tables = TableIndex::build(table_index_input(content.sheets), indexes->defined_name_keys, check);
    if (!tables) return std::unexpected(std::move(tables.error()));
    if (check()) return std::unexpected(Cancelled{});

    SheetStore sheet_store;
    if (indexes->identity_order_kept) {
        if (previous == nullptr) throw std::logic_error("unchanged identity order requires a previous workbook");
        // Unchanged sheets keep their entries and the digests cached in them.
        sheet_store = previous->sheet_store();
        for (std::uint32_t id : changed_sheet_ids) {
            if (check()) return std::unexpected(Cancelled{});
            auto position = indexes->sheet_ids.find(id);
            if (position == indexes->sheet_ids.end())
                return std::unexpected(WorkbookModelError::make<Kind::UnknownSheetId>(id));
            sheet_store.insert(base::u128{position->second}, content.sheets[position->second]);
        }
    } else {
        auto built = SheetStore::bulk_build(sheet_store_input(content.sheets), check);
        if (!built) return std::unexpected(Cancelled{});
        sheet_store = std::move(*built);
    }

    WorkbookModel model;
    model.sheet_store_ = std::make_shared<WorkbookModel::SheetStoreSlot>();
    model.sheet_store_->store = std::move(sheet_store);
    model.content_ = std::move(content);
    model.analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    model.sheet_id_index_ = std::move(indexes->sheet_ids);
    model.sheet_name_index_ = std::move(indexes->sheet_names);
    model.defined_name_index_ = std::move(indexes->defined_names);
    model.table_index_ = std::move(*tables);
    return model;
}

const Sheet* WorkbookModel::sheet_by_id(std::uint32_t id) const {
    auto found = sheet_id_index_.find(id);
    return found == sheet_id_index_.end() ? nullptr : &content_.sheets[found->second];
}

std::optional<std::size_t> WorkbookModel::sheet_index_by_name(std::string_view name) const {
    FoldedKey key = fold_name_key(name);
    auto found = sheet_name_index_.find(key.view());
    if (found == sheet_name_index_.end()) return std::nullopt;
    return found->second;
}

const Sheet* WorkbookModel::sheet_by_name(std::string_view name) const {
    auto position = sheet_index_by_name(name);
    return position ? &content_.sheets[*position] : nullptr;
}

const DefinedName* WorkbookModel::find_defined_name(std::uint32_t scope, std::string_view name) const {
    auto names = defined_name_index_.find(scope);
    if (names == defined_name_index_.end()) return nullptr;
    FoldedKey key = fold_name_key(name);
    auto found = names->second.find(key.view());
    return found == names->second.end() ? nullptr : &content_.defined_names[found->second];
}

void WorkbookModel::set_semantic_revision(std::uint64_t revision) {
    if (revision != semantic_revision_) analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    semantic_revision_ = revision;
}

const SheetStore& WorkbookModel::sheet_store() const {
    std::lock_guard guard(sheet_store_->lock);
    if (!sheet_store_->store) sheet_store_->store = SheetStore::bulk_build(sheet_store_input(content_.sheets));
    return *sheet_store_->store;
}

std::vector<Sheet>& WorkbookModel::sheets_for_cell_edit() {
    sheet_store_ = std::make_shared<SheetStoreSlot>();
    semantic_fingerprint_.reset();
    return content_.sheets;
}

void WorkbookModel::finish_cell_edit(std::uint64_t revision) {
    analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    semantic_revision_ = revision;
}

FingerprintResult WorkbookModel::semantic_fingerprint_cancellable(CancellationCheck check) const {
    if (const Digest* cached = semantic_fingerprint_.get()) return *cached;
    FingerprintResult computed = fingerprint_workbook_semantics(*this, check);
    if (!computed) return computed;
    return semantic_fingerprint_.store(*computed);
}

FingerprintResult WorkbookModel::semantic_fingerprint_for_targets(CancellationCheck check) const {
    return semantic_fingerprint_cancellable(check);
}

}  // namespace gridmint::workbook
