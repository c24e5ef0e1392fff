#pragma once

// The reference values of the numeric kernels (tests/data/functions/kernel_references.tsv,
// written by tests/tools/kernel_references.py from mpmath), read by kernel name, and the
// relative comparison they are checked with.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::calculation::testing {

struct KernelReference {
    std::vector<std::vector<double>> arguments;  // each field: one number or a list
    std::vector<double> expected;                // one number, or re and im
    std::string line;                            // for failure messages

    double number(std::size_t i) const { return arguments.at(i).at(0); }
};

inline std::vector<double> reference_numbers(std::string_view field) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at <= field.size()) {
        const std::size_t comma = std::min(field.find(',', at), field.size());
        out.push_back(std::strtod(std::string(field.substr(at, comma - at)).c_str(), nullptr));
        at = comma + 1;
    }
    return out;
}

// The lines of `kernel`, in file order; fails the test when there is none.
inline std::vector<KernelReference> kernel_references(std::string_view kernel) {
    std::ifstream in(std::string(GRIDMINT_TEST_DATA_DIR) + "/functions/kernel_references.tsv");
    std::vector<KernelReference> out;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (line.starts_with('#') || std::string_view(line).substr(0, tab) != kernel) continue;
        const std::size_t second = line.find('\t', tab + 1);
        KernelReference ref;
        ref.line = line;
        std::string_view fields = std::string_view(line).substr(tab + 1, second - tab - 1);
        std::size_t at = 0;
        while (at <= fields.size()) {
            const std::size_t semicolon = std::min(fields.find(';', at), fields.size());
            ref.arguments.push_back(reference_numbers(fields.substr(at, semicolon - at)));
            at = semicolon + 1;
        }
        ref.expected = reference_numbers(std::string_view(line).substr(second + 1));
        out.push_back(std::move(ref));
    }
    EXPECT_FALSE(out.empty()) << "no reference values for " << kernel;
    return out;
}

// |got - expected| <= tolerance |scale|, scale defaulting to the expected value.
inline ::testing::AssertionResult relatively_close(double got, double expected,
                                                   double tolerance = 1e-12) {
    if (got == expected || std::fabs(got - expected) <= tolerance * std::fabs(expected))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << got << " differs from " << expected << " by "
           << std::fabs(got - expected) / std::fabs(expected) << " relative";
}

}  // namespace gridmint::calculation::testing
