#pragma once

// The limits and options of one save or to_bytes call. The list below is the one table
// of keys and built-in defaults, in field order; the record fields and the key list are
// generated from it. A counted value fails only when it is greater than its limit.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gridmint::xlsx::write {

// X(key = field name, default). Fields 11 and 12 hold values that no writer step reads;
// they keep their places so that the field positions stay those of the option record.
// The sizes and counts follow the read limits' defaults: what a save writes (a worksheet
// of 1,000,000 rows x 10 columns of numbers and formulas included, its parts stored) a
// later open reads.
#define GRIDMINT_XLSX_WRITE_LIMITS(X)           \
    X(max_output_archive_bytes, 1073741824)     \
    X(max_entries, 10000)                       \
    X(max_entry_uncompressed_bytes, 1073741824) \
    X(max_total_uncompressed_bytes, 2147483648) \
    X(max_rewritten_xml_bytes, 2147483648)      \
    X(max_xml_depth, 128)                       \
    X(max_edited_sheets, 1024)                  \
    X(max_edited_cells, 20000000)               \
    X(max_materialized_formula_cells, 20000000) \
    X(max_materialized_spill_cells, 20000000)   \
    X(reserved_limit_11, 2000000)               \
    X(reserved_limit_12, 268435456)             \
    X(max_relationships, 100000)                \
    X(max_content_types, 100000)                \
    X(max_temporary_storage_bytes, 2147483648)  \
    X(max_verification_read_bytes, 1073741824)  \
    X(max_phonetic_runs_per_cell, 32768)        \
    X(max_total_phonetic_runs, 2000000)         \
    X(max_annotated_cells, 2000000)             \
    X(max_phonetic_text_bytes, 1048576)         \
    X(max_total_phonetic_text_bytes, 268435456)

struct XlsxWriteLimits {
#define GRIDMINT_WRITE_LIMIT_FIELD(key, value) std::uint64_t key = value;
    GRIDMINT_XLSX_WRITE_LIMITS(GRIDMINT_WRITE_LIMIT_FIELD)
#undef GRIDMINT_WRITE_LIMIT_FIELD

    static constexpr std::size_t field_count = 21;

    // The fields in order, for code that walks them.
    std::array<std::uint64_t, field_count> values() const {
        return {{
#define GRIDMINT_WRITE_LIMIT_VALUE(key, value) key,
            GRIDMINT_XLSX_WRITE_LIMITS(GRIDMINT_WRITE_LIMIT_VALUE)
#undef GRIDMINT_WRITE_LIMIT_VALUE
        }};
    }
    static constexpr std::array<std::string_view, field_count> keys() {
        return {{
#define GRIDMINT_WRITE_LIMIT_KEY(key, value) #key,
            GRIDMINT_XLSX_WRITE_LIMITS(GRIDMINT_WRITE_LIMIT_KEY)
#undef GRIDMINT_WRITE_LIMIT_KEY
        }};
    }

    friend bool operator==(const XlsxWriteLimits&, const XlsxWriteLimits&) = default;
};

// What a save does with a formula cell whose calculated result is unavailable.
enum class WritePolicy : std::uint8_t {
    RequireComplete = 0,        // "require_complete": the save fails
    InvalidateUnavailable = 1,  // "invalidate_unavailable": the cached value is dropped
};

std::string_view write_policy_word(WritePolicy policy);

// The record handed to the writer: the limits, then the two option bytes.
struct XlsxWriteOptions {
    XlsxWriteLimits limits;
    bool replace_existing = false;  // read only by the file output, after the writer
    WritePolicy policy = WritePolicy::RequireComplete;
};

}  // namespace gridmint::xlsx::write
