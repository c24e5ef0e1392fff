#pragma once

// The owner of one calculation's exact-match indexes of lookup lines (lookup_index.hpp):
// a member of the evaluation context, so the indexes are made with the calculation's
// context and dropped with it. Lookups reach it through a const context: it is a cache,
// and filling it changes no answer.

#include <memory>

namespace gridmint::calculation::eval {

class LookupIndexes {
public:
    struct State;

    LookupIndexes();
    ~LookupIndexes();
    // A copy starts empty: the indexes describe what the original context's cells read.
    LookupIndexes(const LookupIndexes&);
    LookupIndexes& operator=(const LookupIndexes&);
    LookupIndexes(LookupIndexes&&) noexcept;
    LookupIndexes& operator=(LookupIndexes&&) noexcept;

    // Made on first use.
    State& state() const;

private:
    mutable std::unique_ptr<State> state_;
};

}  // namespace gridmint::calculation::eval
