#pragma once

// The steps of a forward iterator whose place is one position (an index, a pointer, an
// iterator of an underlying range) moved on by one at a time: prefix and postfix
// increment, and equality by that position. The derived iterator names its value type
// and reads what stands at `at_`.

#include <cstddef>
#include <iterator>

namespace gridmint::base {

template <class Derived, class Position = std::size_t>
class SteppingIterator {
public:
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    Derived& operator++() {
        ++at_;
        return static_cast<Derived&>(*this);
    }
    Derived operator++(int) {
        Derived before = static_cast<Derived&>(*this);
        ++at_;
        return before;
    }
    friend bool operator==(const Derived& a, const Derived& b) { return a.at_ == b.at_; }

protected:
    SteppingIterator() = default;
    explicit SteppingIterator(Position at) : at_(at) {}

    Position at_{};
};

}  // namespace gridmint::base
