#include "base/sha256.hpp"

// The low-level functions of libcrypto, which run the same block code (with the SHA
// instructions where the processor has them) as a digest through its EVP interface. The EVP
// interface first sets up the library's provider machinery: that maps about 2 MB of the
// library's pages and builds a method store on the heap, which a process that only hashes
// keeps for good, and every digest context is an allocation besides.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <new>
#include <stdexcept>

namespace gridmint::base {

namespace {

static_assert(sizeof(SHA256_CTX) <= Sha256::state_bytes &&
                  alignof(SHA256_CTX) <= alignof(std::uint64_t),
              "the library's state fits the room kept for it");

SHA256_CTX* context_of(unsigned char* state) {
    return std::launder(reinterpret_cast<SHA256_CTX*>(state));
}

}  // namespace

Sha256::Sha256() {
    new (state_) SHA256_CTX;
    if (SHA256_Init(context_of(state_)) != 1)
        throw std::logic_error("SHA-256 digest can be initialized");
}

Sha256::~Sha256() = default;

void Sha256::flush() {
    if (used_ == 0) return;
    if (SHA256_Update(context_of(state_), buffer_.data(), used_) != 1)
        throw std::logic_error("SHA-256 digest accepts input");
    used_ = 0;
}

void Sha256::update_slow(const void* data, std::size_t length) {
    flush();
    if (length < buffer_.size()) {
        std::memcpy(buffer_.data(), data, length);
        used_ = length;
        return;
    }
    if (SHA256_Update(context_of(state_), data, length) != 1)
        throw std::logic_error("SHA-256 digest accepts input");
}

Sha256Digest Sha256::finish() {
    flush();
    Sha256Digest digest{};
    if (SHA256_Final(digest.data(), context_of(state_)) != 1)
        throw std::logic_error("SHA-256 digest can be finalized");
    return digest;
}

Sha256Digest Sha256::of(std::string_view bytes) {
    Sha256 state;
    // An empty view may have no data pointer, which the copy into the buffer must not see.
    if (!bytes.empty()) state.update(bytes);
    return state.finish();
}

}  // namespace gridmint::base
