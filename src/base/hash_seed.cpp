#include "base/hash_seed.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace gridmint::base {
namespace {

SipHashKey read_system_random_key() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("operating system random bytes are unavailable");
        }
        filled += static_cast<std::size_t>(got);
    }
    SipHashKey key;
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
}

}  // namespace

SipHashKey draw_hash_seed() {
    thread_local SipHashKey seed = read_system_random_key();
    SipHashKey drawn = seed;
    ++seed.k0;  // wraps, which is harmless for a seed
    return drawn;
}

}  // namespace gridmint::base
