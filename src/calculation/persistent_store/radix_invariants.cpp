/*
 * Looks up a violated invariant's fixed text and throws it.
 */
#include "calculation/persistent_store/radix_invariants.hpp"

#include <stdexcept>
#include <string>

namespace gridmint::calculation::persistent_store {

void radix_invariant_failure(RadixInvariant invariant) {
    // std::logic_error has no string_view constructor, hence the std::string copy.
    throw std::logic_error(std::string(radix_invariant_text(invariant)));
}

}  // namespace gridmint::calculation::persistent_store
