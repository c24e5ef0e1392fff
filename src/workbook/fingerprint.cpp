#include "workbook/fingerprint.hpp"

#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"
#include "workbook/workbook_model.hpp"

namespace gridmint::workbook {

namespace store = calculation::persistent_store;
namespace fp = fingerprint;
using calculation::CancellationCheck;

namespace {

Digest unwrap(const FingerprintResult& result) {
    if (!result) throw std::logic_error("non-cancellable fingerprinting cannot be cancelled");
    return *result;
}

// The fields of a cell record, laid out as the write_ functions of the canonical encoding
// lay them out, gathered on the stack: a record reaches the state in one piece per text it
// holds rather than one per field, which matters for a workbook of a million small cells.
// The writer flushes the last piece itself (a flush may allocate, so not in a destructor).
class FieldRun {
public:
    explicit FieldRun(fp::HashState& state) : state_(state) {}
    FieldRun(const FieldRun&) = delete;
    FieldRun& operator=(const FieldRun&) = delete;

    void byte(std::uint8_t value) { *at_++ = value; }
    void flag(bool value) { byte(value ? 1 : 0); }
    void u32(std::uint32_t value) { put(&value, sizeof value); }
    void u64(std::uint64_t value) { put(&value, sizeof value); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    // fp::write_text: the length, then the bytes.
    void text(std::string_view bytes) {
        u64(bytes.size());
        flush();
        state_.bytes(bytes.data(), bytes.size());
    }
    // fp::write_opt_text.
    void opt_text(std::optional<std::string_view> bytes) {
        if (!bytes) return byte(0);
        byte(1);
        text(*bytes);
    }
    // Hands what is gathered to the state, before a field written to the state directly.
    void flush() {
        if (at_ != buffer_) state_.short_bytes(buffer_, static_cast<std::size_t>(at_ - buffer_));
        at_ = buffer_;
    }

private:
    void put(const void* data, std::size_t length) {
        std::memcpy(at_, data, length);
        at_ += length;
    }

    fp::HashState& state_;
    // No record writes more than this between two flushes: at most 24 bytes of fields
    // come before a text or the end.
    unsigned char buffer_[fp::GatheredBytes::SHORT_RUN] = {};
    unsigned char* at_ = buffer_;
};

void write_cell_value(FieldRun& run, const CellValue& value) {
    run.byte(static_cast<std::uint8_t>(value.kind()));
    switch (value.kind()) {
        case CellValue::Kind::Blank:
            break;
        case CellValue::Kind::Number:
            run.f64(value.as_number());
            break;
        case CellValue::Kind::Text:
            run.text(value.as_text());
            break;
        case CellValue::Kind::Logical:
            run.flag(value.as_logical());
            break;
        case CellValue::Kind::Error:
            run.text(error_literal(value.as_error()));
            break;
    }
}

// The fields of a metadata after its kind byte; a Normal formula's metadata has none.
void write_metadata_fields(fp::HashState& state, const FormulaMetadata& metadata) {
    namespace fm = formula_metadata;
    if (const auto* shared = std::get_if<fm::Shared>(&metadata)) {
        fp::write_u32(state, shared->group_index);
        fp::write_opt_address(state, shared->anchor);
        fp::write_opt_rect(state, shared->range);
    } else if (const auto* legacy = std::get_if<fm::LegacyArray>(&metadata)) {
        fp::write_rect(state, legacy->range);
        fp::write_flag(state, legacy->always_calculate_array);
    } else if (const auto* dynamic = std::get_if<fm::DynamicArray>(&metadata)) {
        fp::write_opt_rect(state, dynamic->range);
        fp::write_flag(state, dynamic->always_calculate_array);
        // Only a formula entered through an edit carries the flag: every other layout
        // stays as it was.
        if (dynamic->ordinary_until_spilled) fp::write_flag(state, true);
    } else if (const auto* table = std::get_if<fm::DataTable>(&metadata)) {
        fp::write_rect(state, table->range);
        fp::write_opt_address(state, table->first_input);
        fp::write_opt_address(state, table->second_input);
        fp::write_flag(state, table->two_dimensional);
        fp::write_flag(state, table->row_input);
        fp::write_flag(state, table->first_input_deleted);
        fp::write_flag(state, table->second_input_deleted);
    }
}

// A branch's digest: its tag, depth, child count and (digit, child digest) pairs, once
// every child has its digest. The record (up to 256 pairs, some 10 KiB) is gathered and
// hashed in one piece: fed to a hash state field by field, the two branches above an
// edited leaf cost several times what the edit's leaf and the rest of the stamp cost.
// Branches are hashed one at a time on a thread (a branch's children are digested
// before), so one buffer a thread serves them all.
template <class V>
Digest branch_digest(const store::RadixNode<V>& node, std::uint8_t branch_tag) {
    thread_local fp::GatheredBytes record;
    record.truncate(0);
    fp::HashState state = fp::HashState::gathering(record);
    fp::write_byte(state, branch_tag);
    fp::write_u64(state, node.depth());
    fp::write_u64(state, node.child_count());
    for (std::size_t i = 0; i < node.child_count(); ++i) {
        fp::write_byte(state, node.child_digit(i));
        fp::write_digest(state, *node.child(i).digest().get());
    }
    return base::Sha256::of(record.view(0, record.size()));
}

// The digest of a node through its slot. `hash_leaf` hashes a leaf's entries. Children are
// digested first, so no hash state is open across the recursion (at most 17 levels).
template <class V, class HashLeaf>
FingerprintResult node_digest(const store::RadixNode<V>& node, std::uint8_t branch_tag,
                              CancellationCheck check, const HashLeaf& hash_leaf) {
    if (const Digest* cached = node.digest().get()) return *cached;
    const Digest* digest = node.digest().get_or_compute([&]() -> std::optional<Digest> {
        if (check()) return std::nullopt;
        if (node.is_leaf()) {
            FingerprintResult leaf = hash_leaf(node.entries(), check);
            if (!leaf) return std::nullopt;
            return *leaf;
        }
        for (const auto& child : node.children()) {
            if (check()) return std::nullopt;
            if (!node_digest(*child, branch_tag, check, hash_leaf)) return std::nullopt;
        }
        return branch_digest(node, branch_tag);
    });
    if (digest == nullptr) return std::unexpected(Cancelled{});
    return *digest;
}

using CellNode = store::RadixNode<CellRecord>;
using DigestSlot = store::RadixDigestSlot;

// The leaves of a cell store are hashed side by side: their records are encoded into one
// buffer as the walk meets them, and the gathered messages are digested together
// (base::Sha256::of_each), which costs a fraction of hashing them one after another. A
// gathered leaf's slot stays claimed until its digest is filled, so another request for
// it waits rather than hashing it too. The batch is settled (every gathered digest
// filled) before a branch hashes its children's digests, before the walk waits on a slot
// that another request is filling, when the buffer grows past a bound, and when the walk
// ends, also when it ends cancelled: a cancelled walk keeps the digests of the leaves it
// finished, as a walk that hashed each leaf at once would.
class LeafBatch {
public:
    LeafBatch() = default;
    LeafBatch(const LeafBatch&) = delete;
    LeafBatch& operator=(const LeafBatch&) = delete;
    // Claims still open when the walk is left by an exception are given up, so that no
    // request waits on them.
    ~LeafBatch() {
        for (const Pending& leaf : pending_) leaf.slot->release();
    }

    // Encodes a leaf whose slot the caller has claimed; on success the batch owns the
    // claim. Cancelled leaves the claim with the caller and the buffer as it was.
    bool gather(const store::RadixLeafEntries<CellRecord>& entries, const DigestSlot& slot,
                CancellationCheck check) {
        const std::size_t begin = bytes_.size();
        fp::HashState state = fp::HashState::gathering(bytes_);
        fp::write_byte(state, fp::CELL_LEAF_TAG);
        fp::write_u64(state, entries.size());
        for (const auto& entry : entries) {
            if (check()) {
                bytes_.truncate(begin);
                return false;
            }
            const auto [row, column] = cell_position(entry.key);
            fingerprint_stored_cell(state, row, column, entry.value());
        }
        pending_.push_back({&slot, begin, bytes_.size()});
        if (bytes_.size() >= SETTLE_BYTES) settle();
        return true;
    }

    void settle() {
        if (pending_.empty()) return;
        messages_.clear();
        for (const Pending& leaf : pending_) messages_.push_back(bytes_.view(leaf.begin, leaf.end));
        digests_.resize(pending_.size());
        base::Sha256::of_each(messages_, digests_);
        for (std::size_t i = 0; i < pending_.size(); ++i) pending_[i].slot->fill(digests_[i]);
        pending_.clear();
        bytes_.truncate(0);
    }

private:
    // Enough leaves to keep the lanes busy, little enough to stay in the cache.
    static constexpr std::size_t SETTLE_BYTES = 256 * 1024;

    struct Pending {
        const DigestSlot* slot;
        std::size_t begin, end;
    };
    fp::GatheredBytes bytes_;
    std::vector<Pending> pending_;
    std::vector<std::string_view> messages_;
    std::vector<Digest> digests_;
};

// A claim on a node's slot that is given up unless it is filled or handed to the batch.
class SlotClaim {
public:
    explicit SlotClaim(const DigestSlot& slot) : slot_(&slot) {}
    SlotClaim(const SlotClaim&) = delete;
    SlotClaim& operator=(const SlotClaim&) = delete;
    ~SlotClaim() {
        if (slot_ != nullptr) slot_->release();
    }
    void settled() { slot_ = nullptr; }

private:
    const DigestSlot* slot_;
};

// The cell-store walk of node_digest, asking the check at the same points (before each
// node that has no digest yet, before each child of a branch, before each entry of a
// leaf); a leaf's digest is filled when the batch is settled. False when cancelled.
bool cell_node_digest(const CellNode& node, CancellationCheck check, LeafBatch& batch) {
    const DigestSlot& slot = node.digest();
    for (;;) {
        const DigestSlot::Claim claim = slot.try_claim();
        if (claim == DigestSlot::Claim::Ready) return true;
        if (claim == DigestSlot::Claim::Claimed) break;
        batch.settle();
        slot.wait_while_busy();
    }
    SlotClaim claim(slot);
    if (check()) return false;
    if (node.is_leaf()) {
        if (!batch.gather(node.entries(), slot, check)) return false;
        claim.settled();
        return true;
    }
    for (const auto& child : node.children()) {
        if (check() || !cell_node_digest(*child, check, batch)) {
            batch.settle();
            return false;
        }
    }
    batch.settle();
    slot.fill(branch_digest(node, fp::CELL_BRANCH_TAG));
    claim.settled();
    return true;
}

}  // namespace

void fingerprint_stored_cell(fp::HashState& state, std::uint32_t row, std::uint32_t column,
                             const CellRecord& record) {
    FieldRun run(state);
    run.u32(row);
    run.u32(column);
    const NumberFormat& format = *record.format;
    run.u32(format.id);
    run.opt_text(format.code);
    run.byte(static_cast<std::uint8_t>(format.kind));
    const CellContent& content = record.content;
    run.flag(content.is_formula());
    if (!content.is_formula()) {
        write_cell_value(run, content.as_literal());
        return run.flush();
    }
    const FormulaCell& formula = content.as_formula();
    run.opt_text(formula.text());
    const FormulaMetadata& metadata = formula.metadata();
    run.byte(static_cast<std::uint8_t>(metadata.index()));
    if (!std::holds_alternative<formula_metadata::Normal>(metadata)) {
        run.flush();
        write_metadata_fields(state, metadata);
    }
    // ca in the low bit, the formula's own aca above it: a formula without aca gives the
    // byte a lone ca flag gives.
    run.byte(static_cast<std::uint8_t>((formula.always_calculate() ? 1 : 0) |
                                       (formula.always_calculate_array() ? 2 : 0)));
    run.flush();
}

FingerprintResult radix_node_digest(const store::RadixNode<CellRecord>& node,
                                    CancellationCheck check) {
    if (const Digest* cached = node.digest().get()) return *cached;
    LeafBatch batch;
    const bool done = cell_node_digest(node, check, batch);
    batch.settle();
    if (!done) return std::unexpected(Cancelled{});
    return *node.digest().get();
}

Digest radix_node_digest(const store::RadixNode<CellRecord>& node) {
    return unwrap(radix_node_digest(node, CancellationCheck::never()));
}

FingerprintResult radix_node_digest(const store::RadixNode<Sheet>& node, CancellationCheck check) {
    return node_digest(node, fp::SHEET_BRANCH_TAG, check, sheet_leaf_digest);
}

Digest radix_node_digest(const store::RadixNode<Sheet>& node) {
    return unwrap(radix_node_digest(node, CancellationCheck::never()));
}

FingerprintResult sheet_leaf_digest(const store::RadixLeafEntries<Sheet>& entries,
                                    CancellationCheck check) {
    fp::HashState state;
    fp::write_byte(state, fp::SHEET_LEAF_TAG);
    fp::write_u64(state, entries.size());
    for (const auto& entry : entries) {
        if (check()) return std::unexpected(Cancelled{});
        fp::write_key(state, entry.key);
        FingerprintResult sheet = sheet_fingerprint(entry.value(), check);
        if (!sheet) return sheet;
        fp::write_digest(state, *sheet);
    }
    return state.finish();
}

FingerprintResult fingerprint_sheet_content(const Sheet& sheet, CancellationCheck check) {
    FingerprintResult cells = radix_node_digest(sheet.cells().root(), check);
    if (!cells) return cells;
    fp::HashState state;
    fp::write_byte(state, fp::SHEET_TAG);
    fp::write_u32(state, sheet.id().value());
    fp::write_text(state, sheet.name());
    fp::write_byte(state, static_cast<std::uint8_t>(sheet.visibility()));
    fp::write_u64(state, sheet.cell_count());
    fp::write_digest(state, *cells);
    fp::write_u64(state, sheet.merged_ranges().size());
    for (const CellRange& range : sheet.merged_ranges()) {
        if (check()) return std::unexpected(Cancelled{});
        fp::write_rect(state, range);
    }
    fp::write_u64(state, sheet.tables().size());
    for (const Table& table : sheet.tables()) {
        if (check()) return std::unexpected(Cancelled{});
        if (!fp::write_table(state, table, check)) return std::unexpected(Cancelled{});
    }
    // Hidden rows follow only where there are any, so a sheet without them keeps the digest
    // it had before they were recorded.
    if (const RowSpans& hidden = sheet.hidden_rows(); !hidden.empty()) {
        fp::write_byte(state, fp::HIDDEN_ROWS_TAG);
        fp::write_u64(state, hidden.spans().size());
        for (const RowSpan& span : hidden.spans()) {
            if (check()) return std::unexpected(Cancelled{});
            fp::write_u32(state, span.first);
            fp::write_u32(state, span.last);
        }
    }
    return state.finish();
}

Digest fingerprint_sheet_content(const Sheet& sheet) {
    return unwrap(fingerprint_sheet_content(sheet, CancellationCheck::never()));
}

FingerprintResult sheet_fingerprint(const Sheet& sheet, CancellationCheck check) {
    if (const Digest* cached = sheet.fingerprint_slot().get()) return *cached;
    FingerprintResult computed = fingerprint_sheet_content(sheet, check);
    if (!computed) return computed;
    return sheet.fingerprint_slot().store(*computed);
}

FingerprintResult fingerprint_workbook_semantics(const WorkbookModel& model,
                                                 CancellationCheck check) {
    fp::HashState state;
    fp::write_byte(state, fp::WORKBOOK_TAG);
    fp::write_byte(state, static_cast<std::uint8_t>(model.date_system()));
    fp::write_calculation_hints(state, model.calculation_hints());
    fp::write_u64(state, model.sheets().size());
    FingerprintResult sheets = radix_node_digest(model.sheet_store().root(), check);
    if (!sheets) return sheets;
    fp::write_digest(state, *sheets);
    fp::write_u64(state, model.defined_names().size());
    for (const DefinedName& name : model.defined_names()) {
        if (check()) return std::unexpected(Cancelled{});
        fp::write_text(state, name.name);
        if (name.scope == 0) {
            fp::write_none(state);
        } else {
            fp::write_byte(state, 1);
            fp::write_u32(state, name.scope);
        }
        fp::write_text(state, name.formula);
        fp::write_flag(state, name.hidden);
    }
    return state.finish();
}

Digest fingerprint_workbook_semantics(const WorkbookModel& model) {
    return unwrap(fingerprint_workbook_semantics(model, CancellationCheck::never()));
}

WorkbookFingerprint init_semantic_fingerprint(const WorkbookModel& model) {
    return WorkbookFingerprint{
        unwrap(model.semantic_fingerprint_cancellable(CancellationCheck::never())),
        FINGERPRINT_SCHEMA_VERSION};
}

}  // namespace gridmint::workbook
