#pragma once

// The workbook-level records besides its sheets: defined names, calculation hints, the
// date system, provider identities and the hexadecimal text of a digest.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha256.hpp"

namespace gridmint::workbook {

using Digest = base::Sha256Digest;

struct DefinedName {
    std::string name;         // as written
    std::string folded_name;  // fold_name_key(name)
    std::string formula;
    std::uint32_t scope = 0;  // 0 for the workbook, else the id of the owning sheet
    bool hidden = false;
    friend bool operator==(const DefinedName&, const DefinedName&) = default;
};

enum class CalculationMode : std::uint8_t { Automatic = 0, AutomaticExceptTables = 1, Manual = 2 };

// The calcPr properties of a workbook, every one optional. Field order is the order in
// which they are fingerprinted.
struct CalculationHints {
    std::optional<CalculationMode> mode{};
    std::optional<std::uint32_t> calculation_id{};
    std::optional<bool> full_calculation_on_load{};
    std::optional<bool> force_full_calculation{};
    std::optional<bool> iterative_calculation{};
    friend bool operator==(const CalculationHints&, const CalculationHints&) = default;
};

enum class DateSystem : std::uint8_t { Excel1900 = 0, Excel1904 = 1 };

enum class SheetVisibility : std::uint8_t { Visible = 0, Hidden = 1, VeryHidden = 2 };

struct Provider {
    std::string name;
    std::string version;
    friend bool operator==(const Provider&, const Provider&) = default;
};

inline constexpr std::string_view ENGINE_VERSION = "0.1.20";

// The identity stamped on calculation stores.
Provider calculator_provider();
// The provenance of a workbook made new.
Provider writer_provider();

// 64 lower-case hexadecimal characters, high nibble first.
std::string digest_to_hex(const Digest& digest);

}  // namespace gridmint::workbook
