/*
 * Builds workbook models from content and keeps the sorted indexes that answer lookups by id and
 * by name. Building checks sheets, then other sheets, defined names and tables, and puts a model
 * together once these have passed. A rebuild reuses the previous model's indexes and store entries
 * if its sheets kept their ids and places, and otherwise starts afresh. In-place edits go through
 * sheets_for_cell_edit followed by finish_cell_edit, or through append_sheet_in_place. The sheet
 * store, fingerprint and analysis cache are derived from the content and must be dropped or
 * extended when it changes.
 */
#include "workbook/workbook_model.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "workbook/names.hpp"

namespace gridmint::workbook {

using calculation::CancellationCheck;
using Kind = WorkbookModelErrorKind;

namespace {

using SheetIdIndex = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
using SheetNameIndex = std::vector<std::uint32_t>;

// The id and name indexes, the defined-name index and the folded defined names; also
// whether every sheet of `previous` kept its id at its position (sheets added after them,
// as adding a sheet does, leave that so).
struct Indexes {
    // Pairs of id and workbook position, sorted. Sheets with ids 5 and 2 give (2, 1), (5, 0).
    SheetIdIndex sheet_ids;
    // Holds positions alone, ordered by the folded names of the sheets they point at, so it can be
    // read only together with the sheet vector it was made for.
    SheetNameIndex sheet_names;
    // Scope, then folded name, then position in content.defined_names. Scope 0 belongs to no
    // sheet. The transparent comparison lets a lookup use a string_view without building a string.
    std::map<std::uint32_t, std::map<std::string, std::size_t, std::less<>>> defined_names;
    // The folded names of all scopes together, which the table index is given when it is built.
    FoldedNameSet defined_name_keys;
    bool identity_order_kept = false;
};

bool has_sheet_id(const SheetIdIndex& index, std::uint32_t id) {
    // Position 0 is the smallest possible second half, so the search lands on the first entry with
    // this id, if there is one.
    auto found = std::lower_bound(index.begin(), index.end(), std::pair{id, std::uint32_t{0}});
    return found != index.end() && found->first == id;
}

// Where `key` belongs among the positions ordered by the folded names of `sheets`.
SheetNameIndex::const_iterator name_slot(const SheetNameIndex& index,
                                         const std::vector<Sheet>& sheets, std::string_view key) {
    // Gives the first position whose folded name is not less than the key. That may be a different
    // name or the end, so callers compare before they treat it as a match.
    return std::lower_bound(index.begin(), index.end(), key,
                            [&](std::uint32_t position, std::string_view wanted) {
                                return std::string_view(sheets[position].folded_name()) < wanted;
                            });
}

// The error of the first sheet, in workbook order, that repeats the id or the folded name
// of an earlier one (its id checked before its name), or none.
std::optional<WorkbookModelError> first_repeated_sheet(const std::vector<Sheet>& sheets,
                                                       const SheetIdIndex& ids,
                                                       const SheetNameIndex& names) {
    // SIZE_MAX stands for no repeat found and also loses each std::min and the comparison below.
    std::size_t id_at = SIZE_MAX, name_at = SIZE_MAX;
    // Equal ids are neighbours ordered by position, so the later entry of a pair is the repeating
    // sheet. Ids 7, 3, 3, 7 sort to (3, 1), (3, 2), (7, 0), (7, 3): the repeats are at 2 and 3,
    // and 2 is kept.
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (ids[i].first == ids[i - 1].first) id_at = std::min<std::size_t>(id_at, ids[i].second);
    // Relies on equal names standing in workbook order, which the stable sort in index_every_sheet
    // provides.
    for (std::size_t i = 1; i < names.size(); ++i)
        if (sheets[names[i]].folded_name() == sheets[names[i - 1]].folded_name())
            name_at = std::min<std::size_t>(name_at, names[i]);
    if (id_at == SIZE_MAX && name_at == SIZE_MAX) return std::nullopt;
    // If one sheet repeats both an id and a name, the positions are equal and the id is reported.
    if (id_at <= name_at)
        return WorkbookModelError::make<Kind::DuplicateSheetId>(sheets[id_at].id().value());
    return WorkbookModelError::make<Kind::DuplicateSheetName>(sheets[name_at].name());
}

// The two sheet indexes over every sheet: one sort each, equal keys kept in workbook order.
template <class Check>
CancellableResult<void> index_every_sheet(const std::vector<Sheet>& sheets, Indexes& indexes,
                                          const Check& cancelled) {
    indexes.sheet_ids.reserve(sheets.size());
    indexes.sheet_names.reserve(sheets.size());
    for (std::size_t p = 0; p < sheets.size(); ++p) {
        // Cancellation is asked for once for each sheet; the two sorts that follow run to their
        // end.
        if (cancelled()) return std::unexpected(Cancelled{});
        indexes.sheet_ids.emplace_back(sheets[p].id().value(), static_cast<std::uint32_t>(p));
        indexes.sheet_names.push_back(static_cast<std::uint32_t>(p));
    }
    // A plain sort is enough here, because the position in the pair already orders equal ids. The
    // names have no such tie-break and need the stable sort.
    std::sort(indexes.sheet_ids.begin(), indexes.sheet_ids.end());
    std::stable_sort(indexes.sheet_names.begin(), indexes.sheet_names.end(),
                     [&](std::uint32_t a, std::uint32_t b) {
                         return sheets[a].folded_name() < sheets[b].folded_name();
                     });
    if (auto repeated = first_repeated_sheet(sheets, indexes.sheet_ids, indexes.sheet_names))
        return std::unexpected(std::move(*repeated));
    return {};
}

// The previous indexes with the changed sheets re-entered by name and the added ones
// entered: the sheets that did not change cannot repeat each other.
template <class Check>
CancellableResult<void> index_changed_sheets(const std::vector<Sheet>& sheets,
                                             const WorkbookModel& previous,
                                             const SheetIdIndex& previous_ids,
                                             const SheetNameIndex& previous_names,
                                             const std::set<std::uint32_t>& changed_sheet_ids,
                                             Indexes& indexes, const Check& cancelled) {
    // The caller has checked that the first `kept` sheets have the same ids as before, so the
    // previous id entries still hold for them.
    const std::size_t kept = previous.sheets().size();
    std::set<std::uint32_t> entered;  // positions whose name is entered anew
    // An id the previous model does not have is passed over: it either belongs to an added sheet,
    // entered by the next loop, or is reported as unknown by rebuild_workbook_snapshot.
    for (std::uint32_t id : changed_sheet_ids) {
        auto found = std::lower_bound(previous_ids.begin(), previous_ids.end(),
                                      std::pair{id, std::uint32_t{0}});
        if (found != previous_ids.end() && found->first == id) entered.insert(found->second);
    }
    for (std::size_t p = kept; p < sheets.size(); ++p)
        entered.insert(static_cast<std::uint32_t>(p));
    indexes.sheet_ids = previous_ids;
    indexes.sheet_names.reserve(sheets.size());
    // All entered positions are left out before one is put back. If two sheets swap names, neither
    // then collides with the other's old entry. The rest stay sorted only if changed_sheet_ids
    // names each earlier sheet whose name differs.
    for (std::uint32_t position : previous_names)
        if (!entered.contains(position)) indexes.sheet_names.push_back(position);
    for (std::uint32_t position : entered) {
        if (cancelled()) return std::unexpected(Cancelled{});
        const Sheet& sheet = sheets[position];
        // Earlier sheets already have their id entry; just the added ones need a new one.
        if (position >= kept) {
            const std::pair<std::uint32_t, std::uint32_t> entry{sheet.id().value(), position};
            auto slot = std::lower_bound(indexes.sheet_ids.begin(), indexes.sheet_ids.end(), entry);
            // Positions are entered in ascending order, so the new pair sorts after any other pair
            // with the same id, and a repeat is directly in front of the slot. With (4, 0)
            // present, (4, 3) lands right behind it.
            if (slot != indexes.sheet_ids.begin() && std::prev(slot)->first == entry.first)
                return std::unexpected(
                    WorkbookModelError::make<Kind::DuplicateSheetId>(entry.first));
            indexes.sheet_ids.insert(slot, entry);
        }
        // Here the search is by name alone, so a repeat is at the slot itself and not before it.
        auto slot = name_slot(indexes.sheet_names, sheets, sheet.folded_name());
        if (slot != indexes.sheet_names.end() && sheets[*slot].folded_name() == sheet.folded_name())
            return std::unexpected(
                WorkbookModelError::make<Kind::DuplicateSheetName>(sheet.name()));
        indexes.sheet_names.insert(slot, position);
    }
    return {};
}

// The sheets the model does not hold take their ids and names from every other sheet.
std::optional<WorkbookModelError> first_repeated_other_sheet(const WorkbookContent& content,
                                                             const Indexes& indexes) {
    // These two sets catch repeats among the other sheets themselves; the indexes catch repeats of
    // a sheet in the model. The name views point into `content`, which outlives them.
    std::set<std::uint32_t> ids;
    std::set<std::string_view> names;
    for (const OtherSheet& other : content.other_sheets) {
        // For each other sheet the id is tested before the name, as for the model's own sheets.
        if (has_sheet_id(indexes.sheet_ids, other.id) || !ids.insert(other.id).second)
            return WorkbookModelError::make<Kind::DuplicateSheetId>(other.id);
        auto slot = name_slot(indexes.sheet_names, content.sheets, other.folded_name);
        if ((slot != indexes.sheet_names.end() &&
             content.sheets[*slot].folded_name() == other.folded_name) ||
            !names.insert(other.folded_name).second)
            return WorkbookModelError::make<Kind::DuplicateSheetName>(other.name);
    }
    return std::nullopt;
}

// The sheet indexes must be complete before the later steps, which search them. The index pointers
// are read only when the previous model's identity order was kept, so they must be given whenever
// `previous` is.
template <class Check>
CancellableResult<Indexes> build_indexes(const WorkbookContent& content,
                                         const WorkbookModel* previous,
                                         const std::set<std::uint32_t>& changed_sheet_ids,
                                         const SheetIdIndex* previous_ids,
                                         const SheetNameIndex* previous_names,
                                         const Check& cancelled) {
    Indexes indexes;
    // A model that lost a sheet fails here and one whose sheets moved fails in the loop; both then
    // take the full route. Sheets 1, 2 becoming 1, 2, 3 keep the order, while 2, 1 does not.
    indexes.identity_order_kept =
        previous != nullptr && previous->sheets().size() <= content.sheets.size();
    for (std::size_t p = 0; indexes.identity_order_kept && p < previous->sheets().size(); ++p)
        if (previous->sheets()[p].id() != content.sheets[p].id())
            indexes.identity_order_kept = false;
    if (indexes.identity_order_kept) {
        GRIDMINT_TRY(index_changed_sheets(content.sheets, *previous, *previous_ids, *previous_names,
                                          changed_sheet_ids, indexes, cancelled));
    } else if (auto indexed = index_every_sheet(content.sheets, indexes, cancelled); !indexed) {
        return std::unexpected(std::move(indexed.error()));
    }
    if (auto repeated = first_repeated_other_sheet(content, indexes))
        return std::unexpected(std::move(*repeated));
    for (std::size_t q = 0; q < content.defined_names.size(); ++q) {
        if (cancelled()) return std::unexpected(Cancelled{});
        const DefinedName& name = content.defined_names[q];
        // A scope must be the id of a sheet in content.sheets. The ids of other_sheets are not in
        // this index and are reported as unknown.
        if (name.scope != 0 && !has_sheet_id(indexes.sheet_ids, name.scope))
            return std::unexpected(
                WorkbookModelError::make<Kind::DefinedNameUnknownSheet>(name.scope));
        // emplace refuses a folded name already present in the same scope. The same name in two
        // scopes is accepted, since each scope has its own map.
        if (!indexes.defined_names[name.scope].emplace(name.folded_name, q).second)
            return std::unexpected(WorkbookModelError::make<Kind::DuplicateDefinedName>(name.name));
        indexes.defined_name_keys.insert(name.folded_name);
    }
    return indexes;
}

// One entry for each sheet in workbook order, also for sheets without tables.
std::vector<TableIndexSheet> table_index_input(const std::vector<Sheet>& sheets) {
    std::vector<TableIndexSheet> out;
    out.reserve(sheets.size());
    for (const Sheet& sheet : sheets) out.push_back({sheet.id(), sheet.tables()});
    return out;
}

// The store key is the workbook position and not the sheet id. Store entries can therefore be
// carried over to a new model only while sheets keep their places.
std::vector<std::pair<base::u128, Sheet>> sheet_store_input(const std::vector<Sheet>& sheets) {
    std::vector<std::pair<base::u128, Sheet>> pairs;
    pairs.reserve(sheets.size());
    for (std::size_t p = 0; p < sheets.size(); ++p) pairs.emplace_back(base::u128{p}, sheets[p]);
    return pairs;
}

}  // namespace

WorkbookModel WorkbookModel::new_default() {
    WorkbookContent content;
    // The folded name is written out by hand and has to stay in step with the display name beside
    // it, because lookups compare folded names alone.
    content.sheets.push_back(
        Sheet::create(SheetId::create(1).value(), "Sheet1", "sheet1", SheetVisibility::Visible));
    content.provenance = Provenance{writer_provider(), std::nullopt};
    auto model = build_workbook_snapshot(std::move(content));
    // This content is fixed, so a failure here means the checks or the constants above were
    // changed, and it is not passed on as a user error.
    if (!model) throw std::logic_error("the default workbook is valid");
    return std::move(*model);
}

std::expected<WorkbookModel, WorkbookModelError> build_workbook_snapshot(WorkbookContent content) {
    // With a check that always says no, cancellation can't come back, which is why the error below
    // can be taken out as a WorkbookModelError without testing the variant.
    auto never = [] { return false; };
    auto indexes = build_indexes(content, nullptr, {}, nullptr, nullptr, never);
    if (!indexes) return std::unexpected(std::get<WorkbookModelError>(std::move(indexes.error())));
    GRIDMINT_TRY_BIND(
        tables, TableIndex::build(table_index_input(content.sheets), indexes->defined_name_keys));

    WorkbookModel model;
    model.sheet_store_ = std::make_shared<WorkbookModel::SheetStoreSlot>();
    // The store input is copied out of content.sheets, so this has to come before the content is
    // moved into the model on the next line.
    model.sheet_store_->store = SheetStore::bulk_build(sheet_store_input(content.sheets));
    model.content_ = std::move(content);
    model.analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    model.sheet_id_index_ = std::move(indexes->sheet_ids);
    model.sheet_name_index_ = std::move(indexes->sheet_names);
    model.defined_name_index_ = std::move(indexes->defined_names);
    model.table_index_ = std::move(*tables);
    return model;
}

// `previous` may be null, and then everything is built anew. On the full route changed_sheet_ids
// is not consulted.
CancellableResult<WorkbookModel> rebuild_workbook_snapshot(
    WorkbookContent content, const WorkbookModel* previous,
    const std::set<std::uint32_t>& changed_sheet_ids, CancellationCheck check) {
    GRIDMINT_TRY_BIND(indexes,
                      build_indexes(content, previous, changed_sheet_ids,
                                    previous ? &previous->sheet_id_index_ : nullptr,
                                    previous ? &previous->sheet_name_index_ : nullptr, check));
    GRIDMINT_TRY_BIND(tables, TableIndex::build(table_index_input(content.sheets),
                                                indexes->defined_name_keys, check));
    // Asked once more before the store work, which may go over every sheet.
    if (check()) return std::unexpected(Cancelled{});

    SheetStore sheet_store;
    if (indexes->identity_order_kept) {
        if (previous == nullptr)
            throw std::logic_error("unchanged identity order requires a previous workbook");
        // Unchanged sheets keep their entries and the digests cached in them; sheets
        // after the previous ones are new entries.
        sheet_store = previous->sheet_store();
        // The copied store still holds the old version of the changed sheets, so each one is
        // replaced under its position.
        for (std::uint32_t id : changed_sheet_ids) {
            if (check()) return std::unexpected(Cancelled{});
            auto position = std::lower_bound(indexes->sheet_ids.begin(), indexes->sheet_ids.end(),
                                             std::pair{id, std::uint32_t{0}});
            // Reached for an id that neither an earlier nor an added sheet has.
            if (position == indexes->sheet_ids.end() || position->first != id)
                return std::unexpected(WorkbookModelError::make<Kind::UnknownSheetId>(id));
            // A changed id may also name an added sheet. It is skipped here because the next loop
            // inserts all of those.
            if (position->second < previous->sheets().size())
                sheet_store.insert(base::u128{position->second}, content.sheets[position->second]);
        }
        for (std::size_t p = previous->sheets().size(); p < content.sheets.size(); ++p) {
            if (check()) return std::unexpected(Cancelled{});
            sheet_store.insert(base::u128{p}, content.sheets[p]);
        }
    } else {
        auto built = SheetStore::bulk_build(sheet_store_input(content.sheets), check);
        // The input has already passed its checks, so a failed build is reported as a
        // cancellation.
        if (!built) return std::unexpected(Cancelled{});
        sheet_store = std::move(*built);
    }

    // The content is moved last among its uses, as in build_workbook_snapshot. The revision and
    // fingerprint of `previous` are not carried over.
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

// The pointer leads into the sheet vector and can dangle once append_sheet_in_place makes it grow.
// Ids of other sheets give null.
const Sheet* WorkbookModel::sheet_by_id(std::uint32_t id) const {
    auto found = std::lower_bound(sheet_id_index_.begin(), sheet_id_index_.end(),
                                  std::pair{id, std::uint32_t{0}});
    return found == sheet_id_index_.end() || found->first != id ? nullptr
                                                                : &content_.sheets[found->second];
}

std::optional<std::size_t> WorkbookModel::sheet_index_by_name(std::string_view name) const {
    // The temporary key lives until the whole call has returned, so its view is valid for the
    // search.
    return sheet_index_by_folded_name(fold_name_key(name).view());
}

// The argument must already be folded the way the sheets' names are; an unfolded name simply finds
// nothing.
std::optional<std::size_t> WorkbookModel::sheet_index_by_folded_name(
    std::string_view folded_name) const {
    auto found = name_slot(sheet_name_index_, content_.sheets, folded_name);
    if (found == sheet_name_index_.end() || content_.sheets[*found].folded_name() != folded_name)
        return std::nullopt;
    return *found;
}

// Other sheets count too, because ids must be unique across both groups: sheets 1 and 4 with
// another sheet 9 give 9. With no sheets of either group the result is empty.
std::optional<std::uint32_t> WorkbookModel::largest_sheet_id() const {
    std::optional<std::uint32_t> largest;
    if (!sheet_id_index_.empty()) largest = sheet_id_index_.back().first;
    for (const OtherSheet& other : content_.other_sheets)
        largest = std::max(largest.value_or(0), other.id);
    return largest;
}

// Searches the list from front to back, since these sheets are in neither index.
const OtherSheet* WorkbookModel::other_sheet_by_folded_name(std::string_view folded_name) const {
    for (const OtherSheet& other : content_.other_sheets)
        if (other.folded_name == folded_name) return &other;
    return nullptr;
}

namespace {

// The order must match the values of OtherSheetKind, because both functions below convert between
// index and enumerator by a cast.
constexpr std::string_view kOtherSheetKindWords[] = {"chartsheet", "dialogsheet", "macrosheet"};

}  // namespace

std::string_view other_sheet_kind_word(OtherSheetKind kind) {
    return kOtherSheetKindWords[static_cast<std::size_t>(kind)];
}

// The word has to match exactly, capitals included; anything else gives an empty result.
std::optional<OtherSheetKind> other_sheet_kind_from_word(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kOtherSheetKindWords); ++i)
        if (kOtherSheetKindWords[i] == word) return static_cast<OtherSheetKind>(i);
    return std::nullopt;
}

const Sheet* WorkbookModel::sheet_by_name(std::string_view name) const {
    auto position = sheet_index_by_name(name);
    return position ? &content_.sheets[*position] : nullptr;
}

// Looks in the given scope alone. A name missing from a sheet's scope is not searched for in scope
// 0, so a caller wanting that has to ask twice.
const DefinedName* WorkbookModel::find_defined_name(std::uint32_t scope,
                                                    std::string_view name) const {
    auto names = defined_name_index_.find(scope);
    if (names == defined_name_index_.end()) return nullptr;
    // Kept in a variable because the view taken from it must last through the search.
    FoldedKey key = fold_name_key(name);
    auto found = names->second.find(key.view());
    return found == names->second.end() ? nullptr : &content_.defined_names[found->second];
}

void WorkbookModel::set_semantic_revision(std::uint64_t revision) {
    // A fresh slot is made instead of emptying the old one, which copies of this model may still
    // share. Setting the same revision keeps the cached analysis.
    if (revision != semantic_revision_) analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    semantic_revision_ = revision;
}

// Const, yet it builds the store on first use. Copies of a model share the slot, and the lock
// keeps two threads from building it at once. The reference points into the slot, which
// sheets_for_cell_edit replaces.
const SheetStore& WorkbookModel::sheet_store() const {
    std::lock_guard guard(sheet_store_->lock);
    if (!sheet_store_->store)
        sheet_store_->store = SheetStore::bulk_build(sheet_store_input(content_.sheets));
    return *sheet_store_->store;
}

// Start of an edit of cells in place. The indexes are left alone, so the caller must not change
// ids, names, tables or the number and order of sheets. The store and fingerprint are dropped
// before the edit, so they should not be asked for until it is done; finish_cell_edit then
// replaces the analysis cache.
std::vector<Sheet>& WorkbookModel::sheets_for_cell_edit() {
    sheet_store_ = std::make_shared<SheetStoreSlot>();
    semantic_fingerprint_.reset();
    return content_.sheets;
}

void WorkbookModel::append_sheet_in_place(Sheet sheet) {
    // The table index is not updated here, so a sheet with tables would be missing from it. All
    // checks come before the first change, so a throw leaves the model as it was.
    if (!sheet.tables().empty()) throw std::logic_error("a sheet added in place has no tables");
    const std::pair<std::uint32_t, std::uint32_t> id_entry{
        sheet.id().value(), static_cast<std::uint32_t>(content_.sheets.size())};
    auto id_slot = std::lower_bound(sheet_id_index_.begin(), sheet_id_index_.end(), id_entry);
    // The new position is larger than any in the index, so an entry with the same id would be
    // directly before the slot.
    if (id_slot != sheet_id_index_.begin() && std::prev(id_slot)->first == id_entry.first)
        throw std::logic_error("a sheet added in place has an id no sheet has");
    auto name_at = name_slot(sheet_name_index_, content_.sheets, sheet.folded_name());
    if (name_at != sheet_name_index_.end() &&
        content_.sheets[*name_at].folded_name() == sheet.folded_name())
        throw std::logic_error("a sheet added in place has a name no sheet has");
    // The name slot was found while the index and the sheet vector still matched; the offsets
    // carry both places down to the inserts.
    const std::size_t name_offset = static_cast<std::size_t>(name_at - sheet_name_index_.begin());
    const std::size_t id_offset = static_cast<std::size_t>(id_slot - sheet_id_index_.begin());

    // A built store takes the sheet too; an unbuilt one is built on first use. Models
    // copied from this one share its slot: then the store goes on in a slot of this
    // model's own (the copy shares the store's nodes).
    if (sheet_store_.use_count() != 1) {
        auto own = std::make_shared<SheetStoreSlot>();
        // Another model may be building the shared store at this moment, so it is copied under the
        // lock of its slot.
        std::lock_guard guard(sheet_store_->lock);
        own->store = sheet_store_->store;
        sheet_store_ = std::move(own);
    }
    // Has to come before the push_back: the key is the size before growth, which is the new
    // sheet's position, and the next line moves the sheet away.
    if (sheet_store_->store) sheet_store_->store->insert(base::u128{content_.sheets.size()}, sheet);
    content_.sheets.push_back(std::move(sheet));
    sheet_id_index_.insert(sheet_id_index_.begin() + static_cast<std::ptrdiff_t>(id_offset),
                           id_entry);
    sheet_name_index_.insert(sheet_name_index_.begin() + static_cast<std::ptrdiff_t>(name_offset),
                             id_entry.second);
    // The analysis cache and the revision are untouched here; set_semantic_revision replaces the
    // cache when the caller moves to a new revision.
    semantic_fingerprint_.reset();
}

// Unlike set_semantic_revision, this replaces the cache even when the revision stays the same,
// because the cells may have changed.
void WorkbookModel::finish_cell_edit(std::uint64_t revision) {
    analysis_cache_ = std::make_shared<AnalysisCacheSlot>();
    semantic_revision_ = revision;
}

FingerprintResult WorkbookModel::semantic_fingerprint_cancellable(CancellationCheck check) const {
    if (const Digest* cached = semantic_fingerprint_.get()) return *cached;
    FingerprintResult computed = fingerprint_workbook_semantics(*this, check);
    // A cancelled computation is returned without being stored, so the next call starts over.
    if (!computed) return computed;
    return semantic_fingerprint_.store(*computed);
}

// Gives the fingerprint of the whole workbook through the same cached value, so either call can
// spare the other the work.
FingerprintResult WorkbookModel::semantic_fingerprint_for_targets(CancellationCheck check) const {
    return semantic_fingerprint_cancellable(check);
}

}  // namespace gridmint::workbook
