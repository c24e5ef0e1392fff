/*
 * Fills buffers from the kernel's getrandom, asking again for whatever part is still missing; the
 * 64-bit value is eight such bytes.
 */
#include "base/system_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gridmint::base {

void fill_system_random(void* bytes, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(bytes);
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::getrandom(out + filled, size - filled, 0);
        if (got < 0) {
            // A signal interrupted the call before it delivered anything, so the same range is
            // requested again.
            if (errno == EINTR) continue;
            throw std::runtime_error("operating system random bytes are unavailable");
        }
        filled += static_cast<std::size_t>(got);
    }
}

std::uint64_t system_random_u64() {
    std::uint64_t value = 0;
    fill_system_random(&value, sizeof value);
    return value;
}

}  // namespace gridmint::base
