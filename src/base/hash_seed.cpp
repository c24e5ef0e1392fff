/*
 * Serves hash keys from thread-local state, so draws need no lock and threads never share a pair's
 * storage.
 */
#include "base/hash_seed.hpp"

#include <cstdint>
#include <cstring>

#include "base/system_random.hpp"

namespace gridmint::base {
namespace {

SipHashKey read_system_random_key() {
    std::uint8_t bytes[16];
    fill_system_random(bytes, sizeof bytes);
    SipHashKey key;
    std::memcpy(&key.k0, bytes, 8);
    std::memcpy(&key.k1, bytes + 8, 8);
    return key;
}

}  // namespace

SipHashKey draw_hash_seed() {
    thread_local SipHashKey seed = read_system_random_key();
    // Copied before the increment, so a thread's first draw returns the words as read.
    SipHashKey drawn = seed;
    ++seed.k0;  // wraps, which is harmless for a seed
    return drawn;
}

}  // namespace gridmint::base
