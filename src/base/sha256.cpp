#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace gridmint::base {

namespace {

EVP_MD_CTX* context_of(void* context) {
    return static_cast<EVP_MD_CTX*>(context);
}

// The library's SHA-256 implementation, fetched once. Initializing a context with
// EVP_sha256() looks the implementation up by name in the default library context, under
// its locks, every time; the fingerprints start a digest for each node of a cell tree, so
// a large workbook paid for that lookup hundreds of thousands of times. The fetched method
// is immutable and may be shared; it is kept for the life of the process.
const EVP_MD* sha256_method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return method;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(context_of(context_), sha256_method(), nullptr) != 1) {
        EVP_MD_CTX_free(context_of(context_));
        throw std::logic_error("SHA-256 digest can be initialized");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_of(context_));
}

void Sha256::flush() {
    if (used_ == 0) return;
    if (EVP_DigestUpdate(context_of(context_), buffer_.data(), used_) != 1)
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
    if (EVP_DigestUpdate(context_of(context_), data, length) != 1)
        throw std::logic_error("SHA-256 digest accepts input");
}

Sha256Digest Sha256::finish() {
    flush();
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_of(context_), digest.data(), &length) != 1 ||
        length != digest.size())
        throw std::logic_error("SHA-256 digest can be finalized");
    return digest;
}

Sha256Digest Sha256::of(std::string_view bytes) {
    Sha256 state;
    state.update(bytes);
    return state.finish();
}

}  // namespace gridmint::base
