#include "calculation/functions/descriptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calculation/functions/registry.hpp"

namespace {

using namespace gridmint::calculation::functions;

const FunctionDescriptor& row_named(std::string_view name) {
    const auto rows = builtin_functions();
    const auto found =
        std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == name; });
    if (found == rows.end()) throw std::invalid_argument(std::string(name));
    return *found;
}

std::size_t count_rows(const std::function<bool(const FunctionDescriptor&)>& predicate) {
    const auto rows = builtin_functions();
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), predicate));
}

std::string kinds_of(const FunctionDescriptor& row, std::size_t argc) {
    std::string letters;
    for (std::size_t i = 0; i < argc; ++i) {
        const auto kind = row.argument_kind(i, argc);
        letters += kind ? "VARLDN"[static_cast<int>(*kind)] : '-';
    }
    return letters;
}

TEST(BuiltinCatalog, HasEveryRowOnceInFamilyAndIndexOrder) {
    const auto rows = builtin_functions();
    ASSERT_EQ(rows.size(), 404u);

    int previous_family = -1;
    std::size_t next_index = 0;
    for (const FunctionDescriptor& row : rows) {
        const int family = static_cast<int>(row.family);
        ASSERT_LT(family, 28) << row.name;
        if (family != previous_family) {
            EXPECT_EQ(family, previous_family + 1) << row.name;
            previous_family = family;
            next_index = 0;
        }
        EXPECT_EQ(row.index, next_index) << row.name;
        ++next_index;
        // The evaluator is picked by the row the registry finds for the name.
        EXPECT_EQ(lookup_builtin_function(row.name), &row) << row.name;
    }

    // Each family's first and last member, numbered as its evaluator's dispatch numbers
    // them. A row added to, dropped from or moved out of a family shifts the last member's
    // index or leaves it short of the family's end, and its name then calls another kernel.
    using enum FunctionFamily;
    struct Ends {
        FunctionFamily family;
        std::string_view first;
        std::string_view last;
        std::size_t last_index;
    };
    const Ends ends[] = {
        {Legacy, "IF", "__XLUDF.DUMMYFUNCTION", 10},
        {Logical, "TRUE", "SWITCH", 7},
        {Aggregate, "SUM", "AVERAGEIFS", 12},
        {Grouped, "GROUPBY", "PIVOTBY", 2},
        {Database, "DAVERAGE", "DVARP", 11},
        {Math, "ABS", "TRUNC", 30},
        {Roman, "ARABIC", "ROMAN", 1},
        {Trigonometric, "ACOS", "TANH", 22},
        {Combinatorics, "COMBIN", "PERMUTATIONA", 8},
        {SumsOfSquares, "SUMSQ", "SUMXMY2", 3},
        {Engineering, "BESSELI", "IMSUM", 41},
        {Lookup, "ADDRESS", "XLOOKUP", 15},
        {Information, "ERROR.TYPE", "TYPE", 17},
        {Text, "CONCAT", "UPPER", 14},
        {TextAdditional, "CHAR", "VALUETOTEXT", 11},
        {TextSplit, "ARRAYTOTEXT", "TEXTSPLIT", 4},
        {Date, "DATE", "YEARFRAC", 16},
        {Time, "DAYS", "WEEKNUM", 7},
        {Dynamic, "BYCOL", "SCAN", 8},
        {DynamicArray, "CHOOSECOLS", "WRAPROWS", 20},
        {Regression, "GROWTH", "TREND", 3},
        {Statistical, "CORREL", "VAR.S", 25},
        {StatisticalAdditional, "AVEDEV", "VAR.P", 14},
        {Distribution, "NORM.INV", "TDIST", 28},
        {Financial, "DB", "XIRR", 14},
        {FinancialAdditional, "DOLLARDE", "RRI", 8},
        {Securities, "ACCRINT", "YIELDMAT", 25},
        {ReferenceAreas, "AREAS", "AREAS", 0},
    };
    for (const Ends& e : ends) {
        const FunctionDescriptor& first = row_named(e.first);
        EXPECT_EQ(first.family, e.family) << e.first;
        EXPECT_EQ(first.index, 0u) << e.first;
        const FunctionDescriptor& last = row_named(e.last);
        EXPECT_EQ(last.family, e.family) << e.last;
        EXPECT_EQ(last.index, e.last_index) << e.last;
        const bool at_end = &last == &rows.back();
        EXPECT_TRUE(at_end || (&last + 1)->family != e.family)
            << e.last << " is not its family's last row";
    }
}

TEST(BuiltinCatalog, NamesAreUpperCaseUniqueAndAliasesNeverShadowRows) {
    std::set<std::string_view> names;
    std::size_t aliases = 0;
    for (const FunctionDescriptor& row : builtin_functions()) {
        EXPECT_EQ(row.name, row.canonical_name);
        EXPECT_TRUE(std::none_of(row.name.begin(), row.name.end(), [](char c) {
            return std::islower(c);
        })) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_LE(row.aliases.size(), 1u) << row.name;
        EXPECT_TRUE(row.listed) << row.name;
        EXPECT_EQ(row.official, row.name != "__XLUDF.DUMMYFUNCTION") << row.name;
    }
    for (const FunctionDescriptor& row : builtin_functions()) {
        for (const FunctionAlias& alias : row.aliases) {
            EXPECT_TRUE(alias.official);
            EXPECT_TRUE(names.insert(alias.name).second) << alias.name;
            ++aliases;
        }
    }
    EXPECT_EQ(aliases, 29u);
    EXPECT_EQ(names.size(), 433u);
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
        {"GAMMALN", "GAMMALN.PRECISE"}};
    for (const auto& [alias, target] : expected) {
        const FunctionDescriptor& row = row_named(target);
        ASSERT_EQ(row.aliases.size(), 1u) << target;
        EXPECT_EQ(row.aliases[0].name, alias);
    }
    for (std::string_view own_row :
         {"NORMSDIST", "LOGNORMDIST", "BETADIST", "HYPGEOMDIST", "NEGBINOMDIST", "TDIST"}) {
        EXPECT_TRUE(row_named(own_row).aliases.empty()) << own_row;
    }
}

TEST(BuiltinCatalog, ArityOfSelectedRows) {
    struct Case {
        std::string_view name;
        FunctionFamily family;
        int index;
        int min_args;
        std::optional<int> max_args;
        int step;
    };
    using enum FunctionFamily;
    const Case cases[] = {
        {"IF", Legacy, 0, 2, 3, 1},
        {"COUNTIFS", Legacy, 6, 2, 255, 2},
        {"__XLUDF.DUMMYFUNCTION", Legacy, 10, 1, 1, 1},
        {"XOR", Logical, 4, 1, 254, 1},
        {"SWITCH", Logical, 7, 3, 254, 1},
        {"IFS", Logical, 6, 2, 255, 2},
        {"SUBTOTAL", Aggregate, 8, 2, 255, 1},
        {"SUMIFS", Aggregate, 10, 3, 255, 2},
        {"PIVOTBY", Grouped, 2, 4, 11, 1},
        {"MDETERM", Math, 16, 1, 1, 1},
        {"MOD", Math, 17, 2, 2, 1},
        {"PI", Math, 20, 0, 0, 1},
        {"CONCAT", Text, 0, 1, 253, 1},
        {"TEXTJOIN", Text, 12, 3, 254, 1},
        {"COLUMN", Lookup, 2, 0, 1, 1},
        {"XLOOKUP", Lookup, 15, 3, 6, 1},
        {"NA", Information, 15, 0, 0, 1},
        {"NOW", Date, 9, 0, 0, 1},
        {"TODAY", Date, 10, 0, 0, 1},
        {"LAMBDA", Dynamic, 3, 1, 254, 1},
        {"LET", Dynamic, 4, 3, std::nullopt, 2},
        {"MAP", Dynamic, 6, 2, 255, 1},
        {"WRAPROWS", DynamicArray, 20, 2, 3, 1},
        {"MAXIFS", Statistical, 8, 3, 253, 2},
        {"TDIST", Distribution, 28, 3, 3, 1},
        {"ODDFPRICE", Securities, 12, 8, 9, 1},
        {"AREAS", ReferenceAreas, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        const FunctionDescriptor& row = row_named(c.name);
        EXPECT_EQ(row.family, c.family) << c.name;
        EXPECT_EQ(row.index, c.index) << c.name;
        EXPECT_EQ(row.min_args, c.min_args) << c.name;
        EXPECT_EQ(row.max_args ? std::optional<int>(*row.max_args) : std::nullopt, c.max_args)
            << c.name;
        EXPECT_EQ(row.arg_step, c.step) << c.name;
    }
    EXPECT_EQ(count_rows([](const auto& row) { return !row.max_args; }), 1u);
}

TEST(BuiltinCatalog, ArgumentKindsFollowTheShapes) {
    struct Case {
        std::string_view name;
        std::size_t argc;
        std::string_view kinds;  // '-' marks a position without kind
    };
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

    // Rows without a listed shape: all-Value, Uniform when the count is fixed, Positional
    // when optional arguments follow.
    EXPECT_EQ(row_named("ABS").shape.tag, ShapeTag::Uniform);
    EXPECT_EQ(row_named("ROUNDDOWN").shape.tag, ShapeTag::Positional);
    const auto all_value = [](const FunctionDescriptor& row, ShapeTag tag) {
        if (row.shape.tag != tag) return false;
        if (tag == ShapeTag::Uniform) return row.shape.uniform == ArgumentKind::Value;
        return row.shape.leading.letters().find_first_not_of('V') == std::string_view::npos;
    };
    EXPECT_EQ(count_rows([&](const auto& row) { return all_value(row, ShapeTag::Uniform); }), 161u);
    EXPECT_EQ(count_rows([&](const auto& row) { return all_value(row, ShapeTag::Positional); }),
              78u);
    // A bounded positional list covers every accepted position.
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (row.shape.tag == ShapeTag::Positional) {
            EXPECT_EQ(row.shape.leading.size(), *row.max_args) << row.name;
        }
    }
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
    const Case cases[] = {
        {"IF", 2, Absent, DefaultTag::Logical},
        {"IF", 2, Empty, DefaultTag::Number, 0},
        {"IF", 1, Absent, DefaultTag::Unspecified, 0, true},
        {"SUMIF", 2, Absent, DefaultTag::SameAsArgument},
        {"SUMIF", 2, Empty, DefaultTag::Unspecified, 0, true},
        {"ACCRINTM", 3, Absent, DefaultTag::Unspecified},
        {"ACCRINTM", 3, Empty, DefaultTag::Number, 1000},
        {"DROP", 1, Absent, DefaultTag::Unspecified, 0, true},
        {"DROP", 1, Empty, DefaultTag::SourceRows},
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
    EXPECT_EQ(row_named("NUMBERVALUE").find_default(2, Empty)->text, ",");
    EXPECT_EQ(row_named("SUMIF").find_default(2, Absent)->argument, 0);
    EXPECT_TRUE(row_named("XLOOKUP").find_default(3, Empty)->produces_literal());
    EXPECT_FALSE(row_named("OFFSET").find_default(3, Absent)->produces_literal());

    // Every rule names a position the row accepts, and a copied argument comes before it.
    std::size_t rows_with_defaults = 0;
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (!row.omitted_defaults.empty() || !row.repeating_defaults.empty()) ++rows_with_defaults;
        for (const OmittedDefault& rule : row.omitted_defaults) {
            EXPECT_LT(rule.position, *row.max_args) << row.name;
            if (rule.value.tag == DefaultTag::SameAsArgument) {
                EXPECT_LT(rule.value.argument, rule.position) << row.name;
            }
        }
    }
    EXPECT_EQ(rows_with_defaults, 124u);
}

TEST(BuiltinCatalog, FlagRowsHaveTheListedCounts) {
    EXPECT_EQ(count_rows([](const auto& row) { return row.array_arm != no_array_arm; }), 55u);
    EXPECT_EQ(count_rows([](const auto& row) { return row.returns_array; }), 58u);
    for (std::string_view name : {"ISOMITTED", "LAMBDA", "LET"}) {
        EXPECT_TRUE(row_named(name).returns_array);
        EXPECT_EQ(row_named(name).array_arm, no_array_arm);
    }
    EXPECT_EQ(count_rows([](const auto& row) { return row.allows_omitted; }), 22u);
    EXPECT_EQ(count_rows([](const auto& row) { return row.eta_name.has_value(); }), 8u);
    for (const FunctionDescriptor& row : builtin_functions()) {
        if (row.eta_name) {
            EXPECT_EQ(*row.eta_name, row.name);
        }
        EXPECT_EQ(row.eta_name.has_value(),
                  row.callable_evaluator != CallableEvaluator::NotCallable)
            << row.name;
        if (row.array_arm == 5) {
            EXPECT_EQ(row.array_mode, row.index) << row.name;
        }
    }
    EXPECT_EQ(row_named("PERCENTOF").callable_evaluator, CallableEvaluator::PercentOfCallable);
    EXPECT_EQ(
        count_rows([](const auto& row) { return row.result_kind == ResultKind::MayReturnArray; }),
        53u);
    EXPECT_EQ(row_named("REDUCE").result_kind, ResultKind::FinalExpressionResult);
    EXPECT_EQ(row_named("INDEX").result_kind, ResultKind::IndexResult);
    EXPECT_EQ(row_named("TODAY").volatility, Volatility::DateDependent);
    EXPECT_EQ(row_named("NOW").volatility, Volatility::DateTimeDependent);
    EXPECT_EQ(count_rows([](const auto& row) { return row.volatility != Volatility::Stable; }), 2u);

    std::array<std::size_t, 10> tiers{};
    for (const FunctionDescriptor& row : builtin_functions()) ++tiers.at(row.tier);
    EXPECT_EQ(tiers, (std::array<std::size_t, 10>{274, 1, 20, 20, 14, 14, 19, 26, 4, 12}));
    EXPECT_EQ(count_rows([](const auto& row) { return row.array_tier != 0; }), 1u);
    EXPECT_EQ(row_named("XLOOKUP").array_tier, 8);

    const auto with_policy = [](SheetSpanPolicy policy) {
        return count_rows([policy](const auto& row) { return row.sheet_span_policy == policy; });
    };
    EXPECT_EQ(with_policy(SheetSpanPolicy::SpanRefError), 1u);
    EXPECT_EQ(with_policy(SheetSpanPolicy::SpanValueError), 7u);
    EXPECT_EQ(with_policy(SheetSpanPolicy::SpanAccepted), 15u);
    EXPECT_EQ(with_policy(SheetSpanPolicy::SpanUnsupported), 381u);

    EXPECT_EQ(row_named("SUMIF").reference_semantics.tag,
              ReferenceSemanticsTag::ConditionalSumRange);
    EXPECT_EQ(row_named("AREAS").reference_semantics,
              (ReferenceSemantics{ReferenceSemanticsTag::ReferenceMetadata, 5}));
    EXPECT_EQ(row_named("OFFSET").reference_semantics,
              (ReferenceSemantics{ReferenceSemanticsTag::DynamicReference, 1}));
    // ROW, COLUMN, ROWS and COLUMNS read only the position and size of their argument.
    EXPECT_EQ(row_named("COLUMNS").reference_semantics,
              (ReferenceSemantics{ReferenceSemanticsTag::ReferenceMetadata, 9}));
    // Was 10: ROW, COLUMN, ROWS and COLUMNS joined the reference-inspecting rows.
    EXPECT_EQ(count_rows([](const auto& row) {
                  return row.reference_semantics.tag != ReferenceSemanticsTag::None;
              }),
              14u);
}

}  // namespace
