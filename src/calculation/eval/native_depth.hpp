#pragma once

// A bound on the native recursion of one thread's walk over formulas. Syntax trees are at
// most 256 deep and names are entered at most max_formula_nesting_depth deep, but their
// product is not a safe stack depth; a guard that is not ok() ends the walk there.
// Each `Walk` tag counts on its own, so one walk's depth does not spend another's.

#include <cstdint>

namespace gridmint::calculation::eval {

inline constexpr std::uint32_t max_native_depth = 2048;

template <class Walk>
class NativeDepthGuard {
public:
    NativeDepthGuard() : ok_(depth_ < max_native_depth) {
        if (ok_) ++depth_;
    }
    ~NativeDepthGuard() {
        if (ok_) --depth_;
    }
    NativeDepthGuard(const NativeDepthGuard&) = delete;
    NativeDepthGuard& operator=(const NativeDepthGuard&) = delete;
    bool ok() const { return ok_; }

private:
    static inline thread_local std::uint32_t depth_ = 0;
    bool ok_;
};

}  // namespace gridmint::calculation::eval
