/*
 * Converts a number between two units named by case-sensitive symbols. A constant table gives each
 * unit's symbols, its size in the base unit of its category, an offset, the power applied to its
 * prefixes, its category and the prefixes it takes. A text is looked up whole first and then split
 * into prefix and symbol; the match carries a pointer into the table and the prefix multiplier.
 * The conversion resolves both texts, demands one category, scales to the base unit and back, and
 * applies the offsets that some temperature scales have.
 */
#include "calculation/functions/unit_conversion.hpp"

#include <cmath>

#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// Row order is the search order. Categories: 0 area, 1 distance, 2 energy, 3 force,
// 4 information, 5 magnetism, 6 mass, 7 power, 8 pressure, 9 speed, 10 temperature,
// 11 time, 12 volume.
constexpr ConversionUnit units[] = {
    {{"g"}, 1.0, 0.0, 1, 6, Prefixes::Decimal},                   // gram
    {{"sg"}, 14593.9029372064, 0.0, 1, 6, Prefixes::None},        // slug
    {{"lbm"}, 453.59237, 0.0, 1, 6, Prefixes::None},              // pound_mass
    {{"u"}, 1.660538782E-24, 0.0, 1, 6, Prefixes::Decimal},       // atomic_mass_unit
    {{"ozm"}, 28.349523125, 0.0, 1, 6, Prefixes::None},           // ounce_mass
    {{"grain"}, 0.06479891, 0.0, 1, 6, Prefixes::None},           // grain
    {{"cwt", "shweight"}, 45359.237, 0.0, 1, 6, Prefixes::None},  // short_hundredweight
    {{"uk_cwt", "lcwt", "hweight"},
     50802.34544,
     0.0,
     1,
     6,
     Prefixes::None},                                    // imperial_hundredweight
    {{"stone"}, 6350.29318, 0.0, 1, 6, Prefixes::None},  // stone
    {{"ton"}, 907184.74, 0.0, 1, 6, Prefixes::None},     // short_ton
    {{"uk_ton", "LTON", "brton"}, 1016046.9088, 0.0, 1, 6, Prefixes::None},   // imperial_ton
    {{"m"}, 1.0, 0.0, 1, 1, Prefixes::Decimal},                               // meter
    {{"mi"}, 1609.344, 0.0, 1, 1, Prefixes::None},                            // international_mile
    {{"Nmi"}, 1852.0, 0.0, 1, 1, Prefixes::None},                             // nautical_mile
    {{"in"}, 0.0254, 0.0, 1, 1, Prefixes::None},                              // inch
    {{"ft"}, 0.3048, 0.0, 1, 1, Prefixes::None},                              // foot
    {{"yd"}, 0.9144, 0.0, 1, 1, Prefixes::None},                              // yard
    {{"ang"}, 1E-10, 0.0, 1, 1, Prefixes::Decimal},                           // angstrom
    {{"ell"}, 1.143, 0.0, 1, 1, Prefixes::None},                              // ell
    {{"ly"}, 9460730472580800.0, 0.0, 1, 1, Prefixes::Decimal},               // light_year
    {{"parsec", "pc"}, 3.08567758128155E+16, 0.0, 1, 1, Prefixes::Decimal},   // parsec
    {{"Picapt", "Pica"}, 0.00035277777777777776, 0.0, 1, 1, Prefixes::None},  // pica_point
    {{"pica"}, 0.004233333333333334, 0.0, 1, 1, Prefixes::None},              // pica
    {{"survey_mi"}, 1609.3472186944373, 0.0, 1, 1, Prefixes::None},           // survey_mile
    {{"yr"}, 31557600.0, 0.0, 1, 11, Prefixes::None},                         // year
    {{"day", "d"}, 86400.0, 0.0, 1, 11, Prefixes::None},                      // day
    {{"hr"}, 3600.0, 0.0, 1, 11, Prefixes::None},                             // hour
    {{"mn", "min"}, 60.0, 0.0, 1, 11, Prefixes::None},                        // minute
    {{"sec", "s"}, 1.0, 0.0, 1, 11, Prefixes::Decimal},                       // second
    {{"Pa", "p"}, 1.0, 0.0, 1, 8, Prefixes::Decimal},                         // pascal
    {{"atm", "at"}, 101325.0, 0.0, 1, 8, Prefixes::Decimal},                  // atmosphere
    {{"mmHg"}, 133.322, 0.0, 1, 8, Prefixes::Decimal},                        // millimeter_mercury
    {{"psi"}, 6894.75729316836, 0.0, 1, 8, Prefixes::None},                   // psi
    {{"Torr"}, 133.32236842105263, 0.0, 1, 8, Prefixes::None},                // torr
    {{"N"}, 1.0, 0.0, 1, 3, Prefixes::Decimal},                               // newton
    {{"dyn", "dy"}, 1E-05, 0.0, 1, 3, Prefixes::Decimal},                     // dyne
    {{"lbf"}, 4.4482216152605, 0.0, 1, 3, Prefixes::None},                    // pound_force
    {{"J"}, 1.0, 0.0, 1, 2, Prefixes::Decimal},                               // joule
    {{"e"}, 1E-07, 0.0, 1, 2, Prefixes::Decimal},                             // erg
    {{"c"}, 4.184, 0.0, 1, 2, Prefixes::Decimal},                   // thermodynamic_calorie
    {{"cal"}, 4.1868, 0.0, 1, 2, Prefixes::Decimal},                // it_calorie
    {{"eV", "ev"}, 1.602176487E-19, 0.0, 1, 2, Prefixes::Decimal},  // electron_volt
    {{"HPh", "hh"}, 2684519.53769617, 0.0, 1, 2, Prefixes::None},   // horsepower_hour
    {{"Wh", "wh"}, 3600.0, 0.0, 1, 2, Prefixes::Decimal},           // watt_hour
    {{"flb"}, 1.3558179483314, 0.0, 1, 2, Prefixes::None},          // foot_pound
    {{"BTU", "btu"}, 1055.05585262, 0.0, 1, 2, Prefixes::None},     // it_btu
    {{"HP", "h"}, 745.69987158227, 0.0, 1, 7, Prefixes::None},      // mechanical_horsepower
    {{"PS"}, 735.49875, 0.0, 1, 7, Prefixes::None},                 // metric_horsepower
    {{"W", "w"}, 1.0, 0.0, 1, 7, Prefixes::Decimal},                // watt
    {{"T"}, 1.0, 0.0, 1, 5, Prefixes::Decimal},                     // tesla
    {{"ga"}, 0.0001, 0.0, 1, 5, Prefixes::Decimal},                 // gauss
    {{"C", "cel"}, 1.0, 273.15, 1, 10, Prefixes::None},             // celsius
    {{"F", "fah"}, 0.5555555555555556, 255.37222222222223, 1, 10, Prefixes::None},  // fahrenheit
    {{"K", "kel"}, 1.0, 0.0, 1, 10, Prefixes::Decimal},                             // kelvin
    {{"Rank"}, 0.5555555555555556, 0.0, 1, 10, Prefixes::None},                     // rankine
    {{"Reau"}, 1.25, 273.15, 1, 10, Prefixes::None},                                // reaumur
    {{"tsp"}, 4.92892159375E-06, 0.0, 3, 12, Prefixes::None},                       // teaspoon
    {{"tspm"}, 5E-06, 0.0, 3, 12, Prefixes::None},                         // modern_teaspoon
    {{"tbs"}, 1.478676478125E-05, 0.0, 3, 12, Prefixes::None},             // tablespoon
    {{"oz"}, 2.95735295625E-05, 0.0, 3, 12, Prefixes::None},               // fluid_ounce
    {{"cup"}, 0.0002365882365, 0.0, 3, 12, Prefixes::None},                // cup
    {{"pt", "us_pt"}, 0.000473176473, 0.0, 3, 12, Prefixes::None},         // us_pint
    {{"uk_pt"}, 0.00056826125, 0.0, 3, 12, Prefixes::None},                // uk_pint
    {{"qt"}, 0.000946352946, 0.0, 3, 12, Prefixes::None},                  // us_quart
    {{"uk_qt"}, 0.0011365225, 0.0, 3, 12, Prefixes::None},                 // uk_quart
    {{"gal"}, 0.003785411784, 0.0, 3, 12, Prefixes::None},                 // us_gallon
    {{"uk_gal"}, 0.00454609, 0.0, 3, 12, Prefixes::None},                  // uk_gallon
    {{"l", "L", "lt"}, 0.001, 0.0, 1, 12, Prefixes::Decimal},              // liter
    {{"ang3", "ang^3"}, 1E-30, 0.0, 3, 12, Prefixes::Decimal},             // cubic_angstrom
    {{"barrel"}, 0.158987294928, 0.0, 3, 12, Prefixes::None},              // oil_barrel
    {{"bushel"}, 0.03523907016688, 0.0, 3, 12, Prefixes::None},            // us_bushel
    {{"ft3", "ft^3"}, 0.028316846592, 0.0, 3, 12, Prefixes::None},         // cubic_foot
    {{"in3", "in^3"}, 1.6387064E-05, 0.0, 3, 12, Prefixes::None},          // cubic_inch
    {{"ly3", "ly^3"}, 8.467866646237152E+47, 0.0, 3, 12, Prefixes::None},  // cubic_light_year
    {{"m3", "m^3"}, 1.0, 0.0, 3, 12, Prefixes::Decimal},                   // cubic_meter
    {{"mi3", "mi^3"}, 4168181825.4405794, 0.0, 3, 12, Prefixes::None},     // cubic_mile
    {{"yd3", "yd^3"}, 0.764554857984, 0.0, 3, 12, Prefixes::None},         // cubic_yard
    {{"Nmi3", "Nmi^3"}, 6352182208.0, 0.0, 3, 12, Prefixes::None},         // cubic_nautical_mile
    {{"Picapt3", "Picapt^3", "Pica3", "Pica^3"},
     4.390395661865569E-11,
     0.0,
     3,
     12,
     Prefixes::None},                                                     // cubic_pica_point
    {{"GRT", "regton"}, 2.8316846592, 0.0, 3, 12, Prefixes::None},        // gross_registered_ton
    {{"MTON"}, 1.13267386368, 0.0, 3, 12, Prefixes::None},                // measurement_ton
    {{"uk_acre"}, 4046.8564224, 0.0, 2, 0, Prefixes::None},               // international_acre
    {{"us_acre"}, 4046.872609874252, 0.0, 2, 0, Prefixes::None},          // us_survey_acre
    {{"ang2", "ang^2"}, 1E-20, 0.0, 2, 0, Prefixes::Decimal},             // square_angstrom
    {{"ar"}, 100.0, 0.0, 1, 0, Prefixes::Decimal},                        // are
    {{"ft2", "ft^2"}, 0.09290304, 0.0, 2, 0, Prefixes::None},             // square_foot
    {{"ha"}, 10000.0, 0.0, 1, 0, Prefixes::None},                         // hectare
    {{"in2", "in^2"}, 0.00064516, 0.0, 2, 0, Prefixes::None},             // square_inch
    {{"ly2", "ly^2"}, 8.950542107481893E+31, 0.0, 2, 0, Prefixes::None},  // square_light_year
    {{"m2", "m^2"}, 1.0, 0.0, 2, 0, Prefixes::Decimal},                   // square_meter
    {{"Morgen"}, 2500.0, 0.0, 2, 0, Prefixes::None},                      // morgen
    {{"mi2", "mi^2"}, 2589988.110336, 0.0, 2, 0, Prefixes::None},         // square_mile
    {{"Nmi2", "Nmi^2"}, 3429904.0, 0.0, 2, 0, Prefixes::None},            // square_nautical_mile
    {{"Picapt2", "Picapt^2", "Pica2", "Pica^2"},
     1.2445216049382715E-07,
     0.0,
     2,
     0,
     Prefixes::None},                                                        // square_pica_point
    {{"yd2", "yd^2"}, 0.83612736, 0.0, 2, 0, Prefixes::None},                // square_yard
    {{"bit"}, 1.0, 0.0, 1, 4, Prefixes::DecimalBinary},                      // bit
    {{"byte"}, 8.0, 0.0, 1, 4, Prefixes::DecimalBinary},                     // byte
    {{"admkn"}, 0.5147733333333333, 0.0, 1, 9, Prefixes::None},              // admiralty_knot
    {{"kn"}, 0.5144444444444445, 0.0, 1, 9, Prefixes::None},                 // knot
    {{"m/h", "m/hr"}, 0.0002777777777777778, 0.0, 1, 9, Prefixes::Decimal},  // meter_per_hour
    {{"m/s", "m/sec"}, 1.0, 0.0, 1, 9, Prefixes::Decimal},                   // meter_per_second
    {{"mph"}, 0.44704, 0.0, 1, 9, Prefixes::None},                           // mile_per_hour
};

// A multiplier that may stand before a unit symbol. The array below is searched from top to
// bottom, so its order decides between prefixes that begin alike, such as da and d.
struct UnitPrefix {
    std::string_view symbol;
    // Factor for a unit of power 1; lookup_conversion_unit raises it to the unit's power.
    double factor;
    // True for the powers of 1024, which bit and byte accept and the other units in the table
    // refuse.
    bool binary;
};

// The binary prefixes first, then the decimal ones.
constexpr UnitPrefix prefixes[] = {
    {"Yi", 1.2089258196146292E+24, true},
    {"Zi", 1.1805916207174113E+21, true},
    {"Ei", 1.152921504606847E+18, true},
    {"Pi", 1125899906842624.0, true},
    {"Ti", 1099511627776.0, true},
    {"Gi", 1073741824.0, true},
    {"Mi", 1048576.0, true},
    {"ki", 1024.0, true},
    {"da", 10.0, false},
    {"Y", 1E+24, false},
    {"Z", 1E+21, false},
    {"E", 1E+18, false},
    {"P", 1000000000000000.0, false},
    {"T", 1000000000000.0, false},
    {"G", 1000000000.0, false},
    {"M", 1000000.0, false},
    {"k", 1000.0, false},
    {"h", 100.0, false},
    {"e", 10.0, false},
    {"d", 0.1, false},
    {"c", 0.01, false},
    {"m", 0.001, false},
    {"u", 1E-06, false},
    {"n", 1E-09, false},
    {"p", 1E-12, false},
    {"f", 1E-15, false},
    {"a", 1E-18, false},
    {"z", 1E-21, false},
    {"y", 1E-24, false},
};

// Returns the first row holding exactly this symbol, or null. Case counts: pica and Pica are
// separate rows, about 0.00423 and 0.00035 metres. The pointer leads into the constant table, so
// it stays valid and nobody has to free it.
const ConversionUnit* unit_by_symbol(std::string_view text) {
    // Empty symbols are passed over, so an empty text matches no row.
    for (const auto& unit : units)
        for (std::string_view symbol : unit.symbols)
            if (!symbol.empty() && symbol == text) return &unit;
    return nullptr;
}

// factor^power by repeated squaring.
double raised(double factor, unsigned power) {
    // Starting from 1 makes power 0 yield 1. For 1000 and power 3 the low bit sets result to 1000,
    // factor becomes 1E+6, and the next bit gives 1E+9.
    double result = 1.0;
    while (power != 0) {
        if (power & 1u) result *= factor;
        power >>= 1;
        // Skipped after the last bit, so a square that would not be used cannot overflow.
        if (power != 0) factor *= factor;
    }
    return result;
}

}  // namespace

// Resolves a symbol with or without a prefix. The first reading that fits both the unit and its
// permitted prefixes wins; nullopt means that no reading did, which convert_units reports as an
// error.
std::optional<UnitMatch> lookup_conversion_unit(std::string_view text) {
    // The whole text goes first, so pc is the parsec and not a picocalorie, although p and c would
    // also form a valid pair. A plain symbol has multiplier 1.
    if (const auto* unit = unit_by_symbol(text)) return UnitMatch{unit, 1.0};
    for (const auto& prefix : prefixes) {
        // Something must be left after the prefix, so k alone is not a unit.
        if (text.size() <= prefix.symbol.size() || !text.starts_with(prefix.symbol)) continue;
        const auto* unit = unit_by_symbol(text.substr(prefix.symbol.size()));
        // A failed reading moves on to the next prefix and does not end the search: dar is tried
        // as da plus r, which is no unit, and then as d plus ar, a tenth of an are.
        if (unit == nullptr || unit->prefixes == Prefixes::None) continue;
        // kibyte is 1024 bytes, but kig is passed over here, and since k plus ig matches nothing
        // either, it stays unknown.
        if (prefix.binary && unit->prefixes != Prefixes::DecimalBinary) continue;
        // In squared and cubed units the prefix belongs to the length, so it is raised to the
        // unit's power: km3 is 1000^3 = 1E+9 cubic metres. The litre has power 1, so ml is 0.001
        // litres.
        const double multiplier = raised(prefix.factor, unit->power);
        // The largest multiplier the present tables allow is 1E+24 cubed, or 1E+72, so this
        // matters when larger entries are added. It ends the search without trying further
        // prefixes.
        if (!std::isfinite(multiplier)) return std::nullopt;
        return UnitMatch{unit, multiplier};
    }
    return std::nullopt;
}

// Both texts must resolve to units of one category. An unknown symbol and a mismatch such as g to
// m give the same NA error, so the caller cannot tell them apart.
EvalValue convert_units(double number, std::string_view from_text, std::string_view to_text) {
    const auto from = lookup_conversion_unit(from_text);
    if (!from) return EvalValue::error(Kind::NA);
    const auto to = lookup_conversion_unit(to_text);
    // The missing match has to be tested first, because the category is read through it.
    if (!to || to->unit->category != from->unit->category) return EvalValue::error(Kind::NA);
    // Size of one source unit in the base unit of its category, prefix included: km gives 1000 * 1
    // = 1000, and mi gives 1 * 1609.344.
    const double sf = from->multiplier * from->unit->factor;
    const double st = to->multiplier * to->unit->factor;
    // Offsets are in the base unit, kelvin, so the source's is added after scaling and the
    // target's is taken off before dividing. For 68 F to C, 68 * 0.5556 is 37.78, adding 255.37
    // gives 293.15, and subtracting 273.15 leaves 20.
    double result;
    // Without offsets one ratio is applied, so converting a unit to itself multiplies by exactly 1
    // and returns the number unchanged. From km to mi, 1 becomes 1 * (1000 / 1609.344), about
    // 0.6214. Kelvin and Rankine also take this branch between themselves.
    if (from->unit->offset == 0.0 && to->unit->offset == 0.0)
        result = number * (sf / st);
    else
        result = ((number * sf) + from->unit->offset - to->unit->offset) / st;
    // The number itself is not range-checked above, so a product that overflows is left for this
    // last step to deal with.
    return finite_or_num(result);
}

}  // namespace gridmint::calculation::functions
