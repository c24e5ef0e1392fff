#pragma once

// Keyed SipHash with 64-bit output over a byte string: `Compression` rounds per 8-byte
// block and `Finalization` rounds at the end, the standard initialisation constants and
// the finalisation constant 0xff. SipHash-1-3 tags report cursors; other round counts
// exist so that the one implementation can be checked against the published 2-4 vectors.

#include <cstdint>
#include <span>

namespace gridmint::base {

struct SipHashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    friend bool operator==(const SipHashKey&, const SipHashKey&) = default;
};

template <int Compression, int Finalization>
std::uint64_t siphash(SipHashKey key, std::span<const std::uint8_t> message) noexcept;

inline std::uint64_t siphash13(SipHashKey key, std::span<const std::uint8_t> message) noexcept {
    return siphash<1, 3>(key, message);
}

extern template std::uint64_t siphash<1, 3>(SipHashKey, std::span<const std::uint8_t>) noexcept;
extern template std::uint64_t siphash<2, 4>(SipHashKey, std::span<const std::uint8_t>) noexcept;

}  // namespace gridmint::base
