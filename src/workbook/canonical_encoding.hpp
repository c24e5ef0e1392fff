#pragma once

// The canonical byte encoding fed to SHA-256 for the content and table-topology
// fingerprints: fixed-width little-endian integers, texts and byte strings as a u64 length
// then the bytes, a presence byte before optional values, enumerations by their file
// names. Every value has one byte form, and the bytes go straight into the hash.
//
// Each cancellable encoder asks its check before every piece of a long text and every
// element of a list, so a large workbook can be abandoned between small steps; on
// Cancelled it stops at once, leaving the hash part-fed for the caller to abandon. Its
// plain form writes the same bytes without asking.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/int128.hpp"
#include "base/sha256.hpp"
#include "calculation/cancellation.hpp"
#include "workbook/address.hpp"
#include "workbook/outcome.hpp"
#include "workbook/table.hpp"
#include "workbook/workbook_settings.hpp"

namespace gridmint::workbook::fingerprint {

static_assert(std::endian::native == std::endian::little,
              "the integer encoders copy native little-endian bytes");

using calculation::CancellationCheck;

// Completed, or Cancelled.
using Step = std::expected<void, Cancelled>;

// Texts are hashed in pieces of this size between cancellation checks.
inline constexpr std::size_t TEXT_CHUNK_BYTES = 65536;

// The bytes of messages gathered for digests computed later, back to back. The encoders
// write many fields of a few bytes each, so an append is a bounds check and a copy of a
// length the compiler usually knows.
class GatheredBytes {
public:
    void append(const void* data, std::size_t length) {
        if (capacity_ - size_ < length) grow(length);
        std::memcpy(data_.get() + size_, data, length);
        size_ += length;
    }
    void append_byte(std::uint8_t value) {
        if (capacity_ == size_) grow(1);
        data_[size_++] = static_cast<char>(value);
    }
    // Appends `length` (at most SHORT_RUN) bytes of a block of SHORT_RUN readable bytes with
    // one fixed-size copy: the bytes copied past `length` lie past the end and are written
    // over by the next append.
    static constexpr std::size_t SHORT_RUN = 64;
    void append_short(const void* block, std::size_t length) {
        if (capacity_ - size_ < SHORT_RUN) grow(SHORT_RUN);
        std::memcpy(data_.get() + size_, block, SHORT_RUN);
        size_ += length;
    }
    std::size_t size() const noexcept { return size_; }
    // Drops the bytes from `size` on (size() or less).
    void truncate(std::size_t size) noexcept { size_ = size; }
    std::string_view view(std::size_t begin, std::size_t end) const noexcept {
        return {data_.get() + begin, end - begin};
    }

private:
    void grow(std::size_t length);

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A SHA-256 state being fed one record. Tests may attach a capture string that receives
// a copy of every byte fed. A gathering state hashes nothing: it appends the bytes to a
// message that its caller digests together with others (base::Sha256::of_each).
class HashState {
public:
    HashState() : sha_(std::in_place) {}
    explicit HashState(std::string* capture) : sha_(std::in_place), capture_(capture) {}
    static HashState gathering(GatheredBytes& message) { return HashState(message); }

    // The gathering path stays small enough to be inlined into the record encoders, which
    // write many fields of a few bytes each; hashing goes through one call.
    void bytes(const void* data, std::size_t length) {
        if (gathered_ != nullptr) return gathered_->append(data, length);
        hash(data, length);
    }
    void byte(std::uint8_t value) {
        if (gathered_ != nullptr) return gathered_->append_byte(value);
        hash(&value, 1);
    }
    // `length` bytes of a block of GatheredBytes::SHORT_RUN readable bytes.
    void short_bytes(const void* block, std::size_t length) {
        if (gathered_ != nullptr) return gathered_->append_short(block, length);
        hash(block, length);
    }
    // Only for a hashing state.
    Digest finish() { return sha_.value().finish(); }

private:
    explicit HashState(GatheredBytes& message) : gathered_(&message) {}
    void hash(const void* data, std::size_t length);

    std::optional<base::Sha256> sha_;
    std::string* capture_ = nullptr;
    GatheredBytes* gathered_ = nullptr;
};

// ---- Primitive forms ----

inline void write_byte(HashState& state, std::uint8_t value) {
    state.byte(value);
}
inline void write_flag(HashState& state, bool value) {
    state.byte(value ? 1 : 0);
}
inline void write_u32(HashState& state, std::uint32_t value) {
    state.bytes(&value, sizeof value);
}
inline void write_u64(HashState& state, std::uint64_t value) {
    state.bytes(&value, sizeof value);
}
// The IEEE 754 bit pattern as stored: 0.0 and -0.0 differ.
inline void write_f64(HashState& state, double value) {
    write_u64(state, std::bit_cast<std::uint64_t>(value));
}
// 16 bytes, most significant first.
void write_key(HashState& state, base::u128 key);

// u64 length, then the bytes; names, formula texts and embedded digests.
inline void write_bytes(HashState& state, std::string_view bytes) {
    write_u64(state, bytes.size());
    state.bytes(bytes.data(), bytes.size());
}
// The byte-string form of a 32-byte digest: u64 32, then the digest.
inline void write_digest(HashState& state, const Digest& digest) {
    write_u64(state, digest.size());
    state.bytes(digest.data(), digest.size());
}

inline void write_text(HashState& state, std::string_view text) {
    write_bytes(state, text);
}
// The length, then pieces of at most TEXT_CHUNK_BYTES with a check before each; an empty
// text asks nothing.
[[nodiscard]] Step write_text(HashState& state, std::string_view text, CancellationCheck check);

inline void write_none(HashState& state) {
    state.byte(0);
}
inline void write_address(HashState& state, CellAddress address) {
    write_u32(state, address.row());
    write_u32(state, address.column());
}
// First row, first column, last row, last column.
inline void write_rect(HashState& state, const CellRange& range) {
    write_address(state, range.start());
    write_address(state, range.end());
}

void write_opt_u16(HashState& state, std::optional<std::uint16_t> value);  // widened to u32
void write_opt_u32(HashState& state, std::optional<std::uint32_t> value);
// A three-state flag byte: 2 is absent, 0 and 1 are the flag.
void write_opt_bool(HashState& state, std::uint8_t three_state);
void write_opt_bool(HashState& state, std::optional<bool> value);
void write_opt_rect(HashState& state, const std::optional<CellRange>& range);
void write_opt_address(HashState& state, const std::optional<CellAddress>& address);
inline void write_opt_text(HashState& state, std::optional<std::string_view> text) {
    if (!text) return write_none(state);
    write_byte(state, 1);
    write_text(state, *text);
}
[[nodiscard]] Step write_opt_text(HashState& state, const std::optional<std::string>& text,
                                  CancellationCheck check);
// An absent shared text is written as absent.
[[nodiscard]] Step write_opt_text(HashState& state, const SharedText& text,
                                  CancellationCheck check);

// ---- Records ----

// Mode byte (0 absent, else the stored mode plus one), calculation id, then the three
// optional flags in field order.
void write_calculation_hints(HashState& state, const CalculationHints& hints);

[[nodiscard]] Step write_opt_table_formula(HashState& state,
                                           const std::optional<TableFormula>& formula,
                                           CancellationCheck check);

[[nodiscard]] Step write_opt_sort_state(HashState& state,
                                        const std::optional<SortState>& sort_state,
                                        CancellationCheck check);
void write_opt_sort_state(HashState& state, const std::optional<SortState>& sort_state);

// One table of a sheet's content digest, with checks before each column, filter column,
// filter item, custom filter and sort condition and between pieces of its texts.
[[nodiscard]] Step write_table(HashState& state, const Table& table, CancellationCheck check);
void write_table(HashState& state, const Table& table);

}  // namespace gridmint::workbook::fingerprint
