#pragma once

// Random bytes from the operating system's random-number service, for seeds: of the hash
// maps and of a calculation's random numbers when the caller gives none.

#include <cstddef>
#include <cstdint>

namespace gridmint::base {

// Fills `size` bytes; the service failing is a programming-environment fault (it throws).
void fill_system_random(void* bytes, std::size_t size);

std::uint64_t system_random_u64();

}  // namespace gridmint::base
