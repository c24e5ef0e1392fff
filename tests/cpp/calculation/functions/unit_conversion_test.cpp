/*
 * Checks unit conversion at two levels: CONVERT formulas evaluated on a FunctionBook, and direct
 * calls to lookup_conversion_unit. The lookup resolves a symbol to a unit, which carries a factor
 * and a power, and to a separate multiplier for the prefix. In the formulas, unknown or
 * incompatible units give #N/A, while bad numbers and wrong argument counts give #VALUE!.
 */
#include "calculation/functions/unit_conversion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "function_book.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::testing;
using namespace gridmint::calculation::functions;
using Kind = CalculationErrorKind;

TEST(UnitConversion, PrefixesAndSymbols) {
    // The cells supply a unit symbol and a number, so CONVERT(A2,A1,"m") reads 2 and "km" and
    // gives 2 * 1000.
    FunctionBook book({{"A1", std::string("km")}, {"A2", 2.0}});
    expect_scalars(book,
                   {
                       {"CONVERT(1,\"kg\",\"g\")", num(1000)},
                       {"CONVERT(1,\"km2\",\"m2\")", num(1000000)},  // the prefix is squared
                       {"CONVERT(1,\"km3\",\"m3\")", num(1e9)},
                       {"CONVERT(1,\"kibyte\",\"byte\")", num(1024)},
                       {"CONVERT(1,\"byte\",\"bit\")", num(8)},
                       {"CONVERT(1,\"kim\",\"m\")", err(Kind::NA)},  // meter takes no binary prefix
                       {"CONVERT(1,\"kft\",\"m\")", err(Kind::NA)},  // foot takes no prefix
                       {"CONVERT(1,\"gram\",\"g\")", err(Kind::NA)},  // names are no symbols
                       {"CONVERT(1,\"G\",\"g\")", err(Kind::NA)},
                       {"CONVERT(1,\"\",\"g\")", err(Kind::NA)},
                       {"CONVERT(1,\"k\",\"g\")", err(Kind::NA)},   // a prefix alone
                       {"CONVERT(1,\"mi\",\"m\")", num(1609.344)},  // the whole symbol first
                       {"CONVERT(1,\"p\",\"Pa\")", num(1)},
                       {"CONVERT(1,\"dam\",\"m\")", num(10)},
                       {"CONVERT(1,\"ft2\",\"m2\")", num(0.09290304)},
                       {"CONVERT(1,\"hr\",\"mn\")", num(60)},
                       {"CONVERT(A2,A1,\"m\")", num(2000)},
                       {"CONVERT(\"3\",\"m\",\"cm\")", num(300)},
                   });
}

// The expected values include double rounding, 211.99999999999991 instead of 212, so rearranging
// the offset arithmetic into an algebraically equal form can break these rows.
TEST(UnitConversion, TemperaturesUseTheOffsetsExactly) {
    FunctionBook book({});
    expect_scalars(book, {
                             {"CONVERT(100,\"C\",\"F\")", num(211.99999999999991)},
                             {"CONVERT(32,\"F\",\"C\")", num(5.684341886080802E-14)},
                             {"CONVERT(0,\"C\",\"K\")", num(273.15)},
                         });
}

TEST(UnitConversion, ErrorsAndArgumentOrder) {
    FunctionBook book({});
    // An error in either unit argument wins over an unknown symbol. The last row overflows: 1E308
    // times 1E24 / 1E-24 is beyond a double, which gives #NUM!.
    expect_scalars(book,
                   {
                       {"CONVERT(1,\"m\",\"s\")", err(Kind::NA)},
                       {"CONVERT(1,\"m\")", err(Kind::Value)},
                       {"CONVERT(1,\"m\",\"m\",1)", err(Kind::Value)},
                       {"CONVERT(\"x\",\"m\",\"m\")", err(Kind::Value)},
                       {"CONVERT(1,1/0,\"m\")", err(Kind::Div0)},
                       {"CONVERT(1,\"nope\",1/0)", err(Kind::Div0)},  // read before the lookup
                       {"CONVERT(1E308,\"Ym\",\"ym\")", err(Kind::Num)},
                   });
}

TEST(UnitConversion, LookupReportsUnitAndMultiplier) {
    auto kilo = lookup_conversion_unit("km2");
    ASSERT_TRUE(kilo.has_value());
    // The multiplier already includes the unit's power, 1000 squared, so a caller must not raise
    // it again.
    EXPECT_EQ(kilo->multiplier, 1e6);
    EXPECT_EQ(kilo->unit->power, 2);
    auto whole = lookup_conversion_unit("Nmi");
    ASSERT_TRUE(whole.has_value());
    // "Nmi" matches as a whole symbol, so no prefix is split off and the multiplier stays 1.
    EXPECT_EQ(whole->multiplier, 1.0);
    EXPECT_EQ(whole->unit->factor, 1852.0);
    EXPECT_FALSE(lookup_conversion_unit("Kibit").has_value());  // prefixes are case-sensitive
}

}  // namespace
