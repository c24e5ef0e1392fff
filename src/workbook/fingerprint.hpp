#pragma once

// Content fingerprints: SHA-256 digests over the canonical encoding, built as a tree that
// follows storage. Each cell is encoded inside the digest of the cell-store leaf holding
// it; each cell-store node, each sheet, each sheet-store node and the workbook has a
// digest computed at most once and cached in the object it describes. Copy-on-write stores
// share untouched nodes with their digests, so after an edit only the changed paths, the
// changed sheets' own records and the new sheet-store nodes are hashed again.
//
// Every operation has a cancellable form (asking a CancellationCheck where the encoders of
// canonical_encoding.hpp ask it) and a plain form; both give the same digest. A cached
// digest is returned without asking the check; a cancelled computation stores nothing for
// the object it was cut in.

#include <cstdint>
#include <expected>
#include <span>

#include "calculation/cancellation.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "workbook/canonical_encoding.hpp"
#include "workbook/cell.hpp"
#include "workbook/outcome.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::workbook {

class WorkbookModel;

// The workbook's sheets in workbook order, keyed by 0-based position.
using SheetStore = calculation::persistent_store::RadixStore<Sheet, 146>;

inline constexpr std::uint16_t FINGERPRINT_SCHEMA_VERSION = 7;

// A digest, or Cancelled.
using FingerprintResult = std::expected<Digest, Cancelled>;

struct WorkbookFingerprint {
    Digest digest{};
    std::uint16_t schema_version = FINGERPRINT_SCHEMA_VERSION;
    friend bool operator==(const WorkbookFingerprint&, const WorkbookFingerprint&) = default;
};

namespace fingerprint {

// Record tags.
inline constexpr std::uint8_t CELL_LEAF_TAG = 0x01;
inline constexpr std::uint8_t CELL_BRANCH_TAG = 0x07;
inline constexpr std::uint8_t SHEET_TAG = 0x07;
inline constexpr std::uint8_t SHEET_BRANCH_TAG = 0x08;
inline constexpr std::uint8_t SHEET_LEAF_TAG = 0x09;
inline constexpr std::uint8_t HIDDEN_ROWS_TAG = 0x0a;  // after a sheet's tables, when any
inline constexpr std::uint8_t WORKBOOK_TAG = static_cast<std::uint8_t>(FINGERPRINT_SCHEMA_VERSION);

}  // namespace fingerprint

// Appends one cell record (it has no digest of its own). A formula is identified by its
// text and metadata, never by its saved or calculated value.
void fingerprint_stored_cell(fingerprint::HashState& state, std::uint32_t row, std::uint32_t column,
                             const CellRecord& record);

// A node of a sheet's cell store or of the sheet store; reads and fills its slot.
FingerprintResult radix_node_digest(
    const calculation::persistent_store::RadixNode<CellRecord>& node,
    calculation::CancellationCheck check);
Digest radix_node_digest(const calculation::persistent_store::RadixNode<CellRecord>& node);
FingerprintResult radix_node_digest(const calculation::persistent_store::RadixNode<Sheet>& node,
                                    calculation::CancellationCheck check);
Digest radix_node_digest(const calculation::persistent_store::RadixNode<Sheet>& node);

// A sheet-store leaf over its entries; fills the digest slots of the sheets it hashes.
FingerprintResult sheet_leaf_digest(
    const calculation::persistent_store::RadixLeafEntries<Sheet>& entries,
    calculation::CancellationCheck check);

// One sheet's content, computed afresh (the sheet's slot is neither read nor filled).
FingerprintResult fingerprint_sheet_content(const Sheet& sheet,
                                            calculation::CancellationCheck check);
Digest fingerprint_sheet_content(const Sheet& sheet);

// The sheet's digest through its slot: the cached one, or computed and stored.
FingerprintResult sheet_fingerprint(const Sheet& sheet, calculation::CancellationCheck check);

// The workbook's semantic content, computed afresh (the model's slot is neither read nor
// filled; the getters on WorkbookModel do that).
FingerprintResult fingerprint_workbook_semantics(const WorkbookModel& model,
                                                 calculation::CancellationCheck check);
Digest fingerprint_workbook_semantics(const WorkbookModel& model);

// The semantic fingerprint through the model's slot, computed without a check.
WorkbookFingerprint init_semantic_fingerprint(const WorkbookModel& model);

}  // namespace gridmint::workbook
