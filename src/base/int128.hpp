#pragma once

// 128-bit integers: the cell keys and the exact decimal mantissas are 128 bits wide.

#include <string>

namespace gridmint::base {

using u128 = unsigned __int128;
using i128 = __int128;

inline std::string to_decimal_string(u128 value) {
    if (value == 0) return "0";
    std::string digits;
    while (value != 0) {
        digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return std::string(digits.rbegin(), digits.rend());
}

inline std::string to_decimal_string(i128 value) {
    if (value >= 0) return to_decimal_string(static_cast<u128>(value));
    return "-" + to_decimal_string(static_cast<u128>(0) - static_cast<u128>(value));
}

}  // namespace gridmint::base
