#pragma once

// The per-thread source of random hash seeds: two 64-bit words read once per thread from
// the operating system's random-number service. Every draw returns the current pair and
// then advances the first word by one, so two draws on one thread never return the same
// pair. The words never leave the engine: they key hashes and tags, and nothing logs or
// returns them.

#include "base/siphash.hpp"

namespace gridmint::base {

SipHashKey draw_hash_seed();

}  // namespace gridmint::base
