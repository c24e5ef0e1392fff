/*
 * Checks the catalog of built-in functions row by row: finding a row by name, its aliases, the
 * kind of the argument at each position, the default for an omitted argument and the name of its
 * callable form. Some tests walk every row and hold rules for the whole catalog, so a new row must
 * satisfy them; others pin chosen rows in tables of cases. The table tests reach their rows
 * through row_named, which scans the catalog itself and so does not depend on the lookup function
 * that the first test checks.
 */
#include "calculation/functions/descriptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/functions/registry.hpp"

namespace {

using namespace gridmint::calculation::functions;

// Matches a row's own name exactly, so an alias is not found here. A misspelt name throws and
// fails the test instead of dereferencing the end iterator. The returned reference relies on
// builtin_functions() handing out a view of the catalog; a container returned by value would die
// with this function.
const FunctionDescriptor& row_named(std::string_view name) {
    const auto rows = builtin_functions();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == name; });
    if (found == rows.end()) throw std::invalid_argument(std::string(name));
    return *found;
}

// Spells the kinds of a call with argc arguments as one letter per position, so that a whole call
// can be compared with a short string.
std::string kinds_of(const FunctionDescriptor& row, std::size_t argc) {
    std::string letters;
    for (std::size_t i = 0; i < argc; ++i) {
        const auto kind = row.argument_kind(i, argc);
        // The enumerator's numeric value picks the letter, so the string must stay in the order of
        // the enum and grow with it. A position for which the row gives no kind becomes '-'.
        letters += kind ? "VARLDN"[static_cast<int>(*kind)] : '-';
    }
    return letters;
}

// The catalog's own list (names, arities, kinds, flags) is compared with its golden list in
// catalog_golden_test.cpp; the tests here check how rows are found and read.
TEST(BuiltinCatalog, EveryRowIsFoundByItsOwnName) {
    const auto rows = builtin_functions();
    EXPECT_EQ(builtin_function_count(), rows.size());
    for (const FunctionDescriptor& row : rows) {
        // Compares addresses, not contents: the lookup must return the catalog's own row, which
        // also rules out a second row of the same name answering first.
        EXPECT_EQ(lookup_builtin_function(row.name), &row) << row.name;
        // A row needs at least one way to be evaluated, either a kernel or an array kernel.
        EXPECT_FALSE(row.kernel.empty() && row.array_kernel == nullptr) << row.name;
    }
}

TEST(BuiltinCatalog, NamesAreUpperCaseUniqueAndAliasesNeverShadowRows) {
    // Shared by both loops: row names go in first, then aliases. An alias equal to a row name or
    // to another alias therefore fails to insert, and the message names the alias.
    std::set<std::string_view> names;
    std::size_t aliases = 0;
    for (const FunctionDescriptor& row : builtin_functions()) {
        EXPECT_EQ(row.name, row.canonical_name);
        EXPECT_TRUE(std::none_of(row.name.begin(), row.name.end(), [](char c) {
            return std::islower(c);
        })) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_LE(row.aliases().size(), 1u) << row.name;
        EXPECT_TRUE(row.listed) << row.name;
        // The equality works both ways: the dummy function must be unofficial and every other row
        // official.
        EXPECT_EQ(row.official, row.name != "__XLUDF.DUMMYFUNCTION") << row.name;
    }
    for (const FunctionDescriptor& row : builtin_functions()) {
        for (const FunctionAlias& alias : row.aliases()) {
            EXPECT_TRUE(alias.official);
            EXPECT_TRUE(names.insert(alias.name).second) << alias.name;
            ++aliases;
        }
    }
    // Keeps the alias loop from passing without having checked anything.
    EXPECT_GT(aliases, 0u);
}

TEST(BuiltinCatalog, LegacyAliasesResolveToTheirTargets) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"COVAR", "COVARIANCE.P"},
        {"FTEST", "F.TEST"},
        {"TTEST", "T.TEST"},
        {"ZTEST", "Z.TEST"},
        {"MODE", "MODE.SNGL"},
        {"PERCENTILE", "PERCENTILE.INC"},
        {"PERCENTRANK", "PERCENTRANK.INC"},
        {"QUARTILE", "QUARTILE.INC"},
        {"RANK", "RANK.EQ"},
        {"FORECAST", "FORECAST.LINEAR"},
        {"STDEV", "STDEV.S"},
        {"VAR", "VAR.S"},
        {"EXPONDIST", "EXPON.DIST"},
        {"NORMDIST", "NORM.DIST"},
        {"POISSON", "POISSON.DIST"},
        {"STDEVP", "STDEV.P"},
        {"VARP", "VAR.P"},
        {"NORMINV", "NORM.INV"},
        {"NORMSINV", "NORM.S.INV"},
        {"LOGINV", "LOGNORM.INV"},
        {"FDIST", "F.DIST.RT"},
        {"FINV", "F.INV.RT"},
        {"TINV", "T.INV.2T"},
        {"BETAINV", "BETA.INV"},
        {"BINOMDIST", "BINOM.DIST"},
        {"CRITBINOM", "BINOM.INV"},
        {"GAMMADIST", "GAMMA.DIST"},
        {"GAMMAINV", "GAMMA.INV"},
        {"GAMMALN", "GAMMALN.PRECISE"},
        {"FINDB", "FIND"},
        {"LEFTB", "LEFT"},
        {"LENB", "LEN"},
        {"MIDB", "MID"},
        {"REPLACEB", "REPLACE"},
        {"RIGHTB", "RIGHT"},
        {"SEARCHB", "SEARCH"},
        {"CHIDIST", "CHISQ.DIST.RT"},
        {"CHIINV", "CHISQ.INV.RT"},
        {"CHITEST", "CHISQ.TEST"},
        {"CONFIDENCE", "CONFIDENCE.NORM"},
        {"WEIBULL", "WEIBULL.DIST"}};
    // Each pair is checked from the target's side. As a target may have just one alias, a second
    // old name for the same function would fail here as well.
    for (const auto& [alias, target] : expected) {
        const FunctionDescriptor& row = row_named(target);
        // Has to be an ASSERT, because the next line indexes the first alias.
        ASSERT_EQ(row.aliases().size(), 1u) << target;
        EXPECT_EQ(row.aliases()[0].name, alias);
    }
    // Old names that have a row of their own and are not aliases. row_named throws if such a row
    // is gone, so its existence is tested too.
    for (std::string_view own_row :
         {"NORMSDIST", "LOGNORMDIST", "BETADIST", "HYPGEOMDIST", "NEGBINOMDIST", "TDIST"}) {
        EXPECT_TRUE(row_named(own_row).aliases().empty()) << own_row;
    }
}

TEST(BuiltinCatalog, ArgumentKindsFollowTheParametersAndShapes) {
    struct Case {
        std::string_view name;
        std::size_t argc;
        std::string_view kinds;  // '-' marks a position without kind
    };
    // The kind can depend on the number of arguments as well as on the position. In SWITCH the
    // fourth argument is a trailing default with four arguments, kind D, but the next value to
    // compare with five, kind V. COUNTIFS, SUMIFS and SORTBY repeat a pair of kinds. Positions
    // past the last parameter, such as the third of ROUNDDOWN, have none.
    const Case cases[] = {
        {"IF", 3, "VDD"},
        {"SWITCH", 4, "VVDD"},
        {"SWITCH", 5, "VVDVD"},
        {"SWITCH", 3, "VVD"},
        {"COUNTIFS", 4, "RVRV"},
        {"SUMIFS", 5, "RRVRV"},
        {"SUBTOTAL", 4, "VAAA"},
        {"SORTBY", 5, "AAVAV"},
        {"TEXTJOIN", 4, "VVAA"},
        {"CHOOSE", 3, "VDD"},
        {"LET", 5, "NDNDD"},
        {"LAMBDA", 3, "NND"},
        {"MAP", 3, "AAL"},
        {"ISOMITTED", 1, "N"},
        {"SUM", 3, "AAA"},
        {"COUNTBLANK", 1, "R"},
        {"XLOOKUP", 6, "VRRDVV"},
        {"GROUPBY", 8, "AALVVAAV"},
        {"PIVOTBY", 11, "AAALVVAVAAV"},
        {"BYROW", 2, "AL"},
        {"REDUCE", 3, "VAL"},
        {"ABS", 1, "V"},
        {"ROUNDDOWN", 2, "VV"},
        {"ROUNDDOWN", 3, "VV-"},
        {"COLUMN", 2, "R-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kinds_of(row_named(c.name), c.argc), c.kinds) << c.name << " " << c.argc;
}

TEST(BuiltinCatalog, DefaultsAreFoundByPositionAndSituation) {
    using enum OmittedSituation;
    struct Case {
        std::string_view name;
        std::size_t position;
        OmittedSituation situation;
        DefaultTag tag;  // Unspecified with `none` set: no rule
        double number = 0;
        bool none = false;
    };
    // Positions count from zero, so 2 in IF is the third argument. Absent means the call ended
    // before the position; Empty means a comma was written with nothing there. The two can differ:
    // IF takes a logical for the first and the number 0 for the second. SORTBY repeats its rule on
    // each sort order, positions 2 and 6 here, while the array at position 3 has none.
    const Case cases[] = {
        {"IF", 2, Absent, DefaultTag::Logical},
        {"IF", 2, Empty, DefaultTag::Number, 0},
        {"IF", 1, Absent, DefaultTag::Unspecified, 0, true},
        {"SUMIF", 2, Absent, DefaultTag::SameAsArgument},
        {"SUMIF", 2, Empty, DefaultTag::Unspecified, 0, true},
        {"ACCRINTM", 3, Empty, DefaultTag::Number, 1000},
        {"DROP", 1, Absent, DefaultTag::Unspecified, 0, true},
        {"SORTBY", 2, Empty, DefaultTag::Number, 1},
        {"SORTBY", 6, Absent, DefaultTag::Number, 1},
        {"SORTBY", 3, Empty, DefaultTag::Unspecified, 0, true},
        {"IRR", 1, Absent, DefaultTag::Number, 0.1},
        {"TEXTAFTER", 5, Absent, DefaultTag::NotAvailable},
        {"FILTER", 2, Empty, DefaultTag::CalcError},
        {"BYROW", 1, Empty, DefaultTag::Unspecified, 0, true},
    };
    for (const Case& c : cases) {
        const DefaultValue* found = row_named(c.name).find_default(c.position, c.situation);
        // Cases without a rule must leave the loop body here, before the ASSERT that demands one.
        if (c.none) {
            EXPECT_EQ(found, nullptr) << c.name << " " << c.position;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.name << " " << c.position;
        EXPECT_EQ(found->tag, c.tag) << c.name << " " << c.position;
        if (c.tag == DefaultTag::Number) {
            EXPECT_EQ(found->number, c.number) << c.name;
        }
    }
    // The result is dereferenced unchecked, so these rows must keep their rules. The payload
    // depends on the rule: a text here, and the zero-based index of the argument to copy for SUMIF
    // below.
    EXPECT_EQ(row_named("NUMBERVALUE").find_default(2, Empty)->text, ",");
    EXPECT_EQ(row_named("SUMIF").find_default(2, Absent)->argument, 0);
    EXPECT_TRUE(row_named("XLOOKUP").find_default(3, Empty)->produces_literal());
    // A default the kernel supplies itself is no literal.
    const DefaultValue* rows_of_source = row_named("OFFSET").find_default(3, Absent);
    EXPECT_TRUE(rows_of_source == nullptr || !rows_of_source->produces_literal());

    // A copied argument comes before the position it stands for.
    for (const FunctionDescriptor& row : builtin_functions()) {
        // Rows without a maximum argument count are skipped, since the loop would have no end to
        // run to.
        for (std::size_t i = 0; row.max_args && i < *row.max_args; ++i) {
            for (const OmittedSituation situation : {Absent, Empty}) {
                const DefaultValue* value = row.find_default(i, situation);
                if (value != nullptr && value->tag == DefaultTag::SameAsArgument) {
                    // When a position is absent, all later ones are absent too, so a copy from a
                    // later position would find nothing to copy. SUMIF fills position 2 from
                    // position 0.
                    EXPECT_LT(value->argument, i) << row.name;
                }
            }
        }
    }
}

TEST(BuiltinCatalog, CallableRowsAreNamedAsTheirCallables) {
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (row.eta_name) {
            EXPECT_EQ(*row.eta_name, row.name);
        }
        // A row has a callable name exactly when it has a callable evaluator; setting one without
        // the other fails.
        EXPECT_EQ(row.eta_name.has_value(),
                  row.callable_evaluator != CallableEvaluator::NotCallable)
            << row.name;
    }
}

}  // namespace
