#pragma once

// Incremental SHA-256 (FIPS 180-4) over OpenSSL's libcrypto. The fingerprints write many
// small fields (4- and 8-byte integers), so writes gather in a small inline block buffer
// and reach the library a block at a time; long byte runs are handed over whole. Many
// independent messages at once go through `of_each`, which hashes them side by side in
// vector lanes (sha256_lanes.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace gridmint::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    static constexpr std::size_t state_bytes = 112;  // room for the library's SHA256_CTX

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t length) {
        if (length <= buffer_.size() - used_) {
            std::memcpy(buffer_.data() + used_, data, length);
            used_ += length;
            return;
        }
        update_slow(data, length);
    }
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    void update_byte(std::uint8_t byte) {
        if (used_ == buffer_.size()) flush();
        buffer_[used_++] = byte;
    }

    // Ends the computation; the state must not be fed afterwards.
    Sha256Digest finish();

    // The digest of one byte string.
    static Sha256Digest of(std::string_view bytes);
    // The digest of each message into the digest at its position (the spans are of equal
    // size), computed several messages at a time where the processor allows.
    static void of_each(std::span<const std::string_view> messages,
                        std::span<Sha256Digest> digests);
    // The same always in vector lanes, which of_each leaves to processors without the SHA
    // instructions: in the widest the processor has, up to `widest` (16 or 8). Returns the
    // lanes used; 0 (nothing computed) on a processor that has no such lanes.
    static std::size_t of_each_in_lanes(std::span<const std::string_view> messages,
                                        std::span<Sha256Digest> digests, std::size_t widest = 16);

private:
    void update_slow(const void* data, std::size_t length);
    void flush();

    alignas(std::uint64_t) unsigned char state_[state_bytes];  // the library's digest state
    std::size_t used_ = 0;
    std::array<std::uint8_t, 128> buffer_;
};

}  // namespace gridmint::base
