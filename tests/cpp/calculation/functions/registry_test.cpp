/*
 * Checks the registry of built-in functions from three sides: finding a row by name, reading
 * properties of a name, and listing the catalog. Lookup through lookup_builtin_function folds
 * case, strips compatibility prefixes and follows aliases, while lookup_builtin_name accepts only
 * the exact spelling of a row. The property and eta queries are tested with the same kinds of
 * loose spelling. The catalog tests compare the listing with the rows and aliases it is built
 * from, then with lower tiers. A last test runs lookups from several threads.
 */
#include "calculation/functions/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace gridmint::calculation::functions;

std::string found_name(std::string_view name) {
    const FunctionDescriptor* row = lookup_builtin_function(name);
    return row ? std::string(row->name) : std::string("<none>");
}

// Each row isolates one rule of name resolution. Prefixes may repeat and come in any order:
// "_xlws._xlfn._xlfn.sort" loses three of them and leaves SORT. Stripping comes before the alias
// step, so "_xlfn.gammaln" becomes GAMMALN and then resolves to GAMMALN.PRECISE.
TEST(FunctionRegistry, LookupFoldsCaseStripsLeadingPrefixesAndResolvesAliases) {
    struct Case {
        std::string_view name;
        std::string_view found;  // "<none>" when not found
    };
    const Case cases[] = {
        {"sum", "SUM"},
        {"Sum", "SUM"},
        {"SUM", "SUM"},
        {"_xlfn.xlookup", "XLOOKUP"},  // prefixes are upper-cased before stripping
        {"_XLFN.PI", "PI"},            // stripping stops below 6 bytes; "PI" is looked up
        {"_XLFN._XLWS.SORT", "SORT"},
        {"_xlws._xlfn._xlfn.sort", "SORT"},
        {"_XLUDF.SUM", "SUM"},
        {"_XLFN.", "<none>"},  // stripped to the empty text
        {"__XLUDF.DUMMYFUNCTION", "__XLUDF.DUMMYFUNCTION"},
        {"__xludf.dummyfunction", "__XLUDF.DUMMYFUNCTION"},
        {"_XLUDF.DUMMYFUNCTION", "<none>"},  // stripped to DUMMYFUNCTION
        {"XLOOKUP_XLFN.", "<none>"},         // prefixes only count at the start
        {"SUM_XLFN.", "<none>"},
        {"stdev", "STDEV.S"},
        {"_xlfn.gammaln", "GAMMALN.PRECISE"},
        {"_XLFN.STDEV.S", "STDEV.S"},
        {"", "<none>"},
        {"FOO", "<none>"},
        {"_XLETA.SUM", "<none>"},  // the eta marker is no compatibility prefix
        {"s\xc3\xbcm", "<none>"},  // non-ASCII bytes are kept, never folded
    };
    for (const Case& c : cases) EXPECT_EQ(found_name(c.name), c.found) << c.name;

    // A mixed-case name longer than the folding buffer still folds and strips.
    std::string long_name;
    // Sixty copies of the six-byte prefix make 360 bytes, so each full name below has 366. The
    // "nosuch" lookup shows that such a long name can still miss after stripping.
    for (int i = 0; i < 60; ++i) long_name += "_xlfn.";
    EXPECT_EQ(found_name(long_name + "concat"), "CONCAT");
    EXPECT_EQ(found_name(long_name + "nosuch"), "<none>");
}

// Contrasts the exact lookup with the folding helpers. An alias, a lower-case spelling and a
// prefixed name all give null in the exact lookup, though the loose lookup accepts such forms.
TEST(FunctionRegistry, ExactCanonicalLookupAndCanonicalSpelling) {
    ASSERT_NE(lookup_builtin_name("STDEV.S"), nullptr);
    EXPECT_EQ(lookup_builtin_name("STDEV"), nullptr);
    EXPECT_EQ(lookup_builtin_name("sum"), nullptr);
    EXPECT_EQ(lookup_builtin_name("_XLFN.SUM"), nullptr);

    EXPECT_EQ(canonical_function_name("stdev"), "STDEV.S");
    EXPECT_EQ(canonical_function_name("_xlfn.concat"), "CONCAT");
    // A name that is not built in is still folded and stripped, so its spelling is normalized even
    // though no row backs it.
    EXPECT_EQ(canonical_function_name("_xlfn.myfunc"), "MYFUNC");
    EXPECT_EQ(canonical_function_name("myFunc"), "MYFUNC");

    // STDEV is only an alias, so the class 22 has to come from its target row. An unknown name
    // gives unknown_usage_class instead of failing.
    EXPECT_EQ(builtin_usage_class("STDEV"), 22);
    EXPECT_EQ(builtin_usage_class("_xlfn.offset"), 17);
    EXPECT_EQ(builtin_usage_class("vlookup"), 18);
    EXPECT_EQ(builtin_usage_class("COUNTIF"), 24);
    EXPECT_EQ(builtin_usage_class("_xlfn.myfunc"), unknown_usage_class);
}

TEST(FunctionRegistry, RoleAndReferenceSemanticsOfNames) {
    EXPECT_EQ(builtin_role_of("lambda"), BuiltinRole::Lambda);
    EXPECT_EQ(builtin_role_of("_xlfn.let"), BuiltinRole::Let);
    EXPECT_EQ(builtin_role_of("_XLFN.MAP"), BuiltinRole::Map);
    EXPECT_EQ(builtin_role_of("index"), BuiltinRole::Index);
    EXPECT_EQ(builtin_role_of("mode"), BuiltinRole::None);
    // An unknown name has the role None, as "mode" does, so None alone does not tell a caller
    // whether a name is built in.
    EXPECT_EQ(builtin_role_of("_xlfn.myfunc"), BuiltinRole::None);

    EXPECT_EQ(reference_semantics_of("indirect"),
              (ReferenceSemantics{ReferenceSemanticsTag::DynamicReference, 0}));
    EXPECT_EQ(reference_semantics_of("sum").tag, ReferenceSemanticsTag::None);
    // Unlike the role query, this one keeps the two cases apart: None for a built-in such as SUM,
    // NotBuiltin for a name without a row.
    EXPECT_EQ(reference_semantics_of("_xlfn.myfunc").tag, ReferenceSemanticsTag::NotBuiltin);
}

TEST(FunctionRegistry, EtaNames) {
    EXPECT_EQ(eta_callable_name("sum"), "SUM");
    EXPECT_EQ(eta_callable_name("_xlfn.percentof"), "PERCENTOF");
    // IF and an unknown name both give nullopt, so the result does not say why a name cannot be
    // used as a callable.
    EXPECT_EQ(eta_callable_name("IF"), std::nullopt);
    EXPECT_EQ(eta_callable_name("nosuch"), std::nullopt);

    struct Case {
        std::string_view word;
        // Holds nullopt when the word must not resolve, whether the marker is missing or
        // misplaced, or the name after it is empty, unknown or not callable.
        std::optional<std::string_view> eta;
    };
    const Case cases[] = {
        {"_xlfn._xleta.sum", "SUM"},
        {"_XLETA.COUNTA", "COUNTA"},
        {"_xleta._xlfn.product", "PRODUCT"},  // the name after the marker is looked up in full
        {"_XLETA.IF", std::nullopt},          // IF cannot be passed as a callable
        {"_XLETA.", std::nullopt},
        {"_XLETA.NOSUCH", std::nullopt},
        {"SUM", std::nullopt},  // no marker
        {"X_XLETA.SUM", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_eta_lambda_name(c.word), c.eta) << c.word;
}

TEST(FunctionRegistry, BuiltinCallableIdsResolveByEtaName) {
    EXPECT_EQ(resolve_builtin_descriptor("PERCENTOF").callable_evaluator,
              CallableEvaluator::PercentOfCallable);
    EXPECT_EQ(resolve_builtin_descriptor("COUNT").name, "COUNT");
    // IDs come only from eta names; anything else is a programming error.
    EXPECT_THROW(resolve_builtin_descriptor("NOSUCH"), std::logic_error);
    EXPECT_THROW(resolve_builtin_descriptor("IF"), std::logic_error);
    // The spelling must already be canonical here. eta_callable_name accepts "sum" and returns
    // "SUM", and it is that returned text which resolves.
    EXPECT_THROW(resolve_builtin_descriptor("sum"), std::logic_error);
}

TEST(FunctionRegistry, CatalogListIsSortedByNameBytes) {
    const std::vector<FunctionCatalogEntry> entries = builtin_function_list();
    // One entry per row and one per alias.
    std::size_t aliases = 0;
    // The expected size is derived from the rows themselves, so adding a function or an alias
    // needs no edit to this test.
    for (const FunctionDescriptor& row : builtin_functions()) aliases += row.aliases().size();
    // Fatal on purpose: the front() and back() calls below need a list that is not empty.
    ASSERT_EQ(entries.size(), builtin_function_count() + aliases);
    EXPECT_EQ(entries.front().name, "ABS");
    // The underscore is byte 0x5F, above the upper-case letters at 0x41 to 0x5A, so this name
    // sorts after every name that starts with a letter.
    EXPECT_EQ(entries.back(), (FunctionCatalogEntry{"__XLUDF.DUMMYFUNCTION",
                                                    "__XLUDF.DUMMYFUNCTION", false, false, false}));
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.alias; }),
              static_cast<std::ptrdiff_t>(aliases));

    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return e.name == "BETA.DIST"; });
    // If BETA.DIST is absent, the distance is 0 and the test stops here, before at[0] to at[3]
    // could read past the end.
    ASSERT_GE(entries.end() - at, 4);
    // The dot is byte 0x2E and D is 0x44, so the dotted names precede BETADIST. BETADIST is listed
    // under its own name, while BETAINV is an alias that points to BETA.INV.
    EXPECT_EQ(at[0], (FunctionCatalogEntry{"BETA.DIST", "BETA.DIST", false, false, true}));
    EXPECT_EQ(at[1], (FunctionCatalogEntry{"BETA.INV", "BETA.INV", false, false, true}));
    EXPECT_EQ(at[2], (FunctionCatalogEntry{"BETADIST", "BETADIST", false, false, true}));
    EXPECT_EQ(at[3], (FunctionCatalogEntry{"BETAINV", "BETA.INV", true, false, true}));

    const auto xlookup = std::find_if(entries.begin(), entries.end(),
                                      [](const auto& e) { return e.name == "XLOOKUP"; });
    ASSERT_NE(xlookup, entries.end());
    EXPECT_TRUE(xlookup->returns_array);
}

TEST(FunctionRegistry, LowerTiersHideRowsAndArrayResults) {
    const std::vector<FunctionCatalogEntry> tier0 = function_catalog_entries(0);
    // 301 rows of tier 0 and the 22 aliases whose targets have tier 0.
    EXPECT_EQ(tier0.size(), 323u);
    EXPECT_TRUE(
        std::none_of(tier0.begin(), tier0.end(), [](const auto& e) { return e.name == "AREAS"; }));
    const auto xlookup =
        std::find_if(tier0.begin(), tier0.end(), [](const auto& e) { return e.name == "XLOOKUP"; });
    ASSERT_NE(xlookup, tier0.end());
    EXPECT_FALSE(xlookup->returns_array);  // its array results belong to tier 8
    // Tiers 7 and 8 lie on the two sides of the boundary. XLOOKUP is listed in both, and only its
    // returns_array flag changes.
    const std::vector<FunctionCatalogEntry> tier7 = function_catalog_entries(7);
    EXPECT_FALSE(std::find_if(tier7.begin(), tier7.end(), [](const auto& e) {
                     return e.name == "XLOOKUP";
                 })->returns_array);
    const std::vector<FunctionCatalogEntry> tier8 = function_catalog_entries(8);
    EXPECT_TRUE(std::find_if(tier8.begin(), tier8.end(), [](const auto& e) {
                    return e.name == "XLOOKUP";
                })->returns_array);
}

TEST(FunctionRegistry, ConcurrentLookupsAgree) {
    // Sized before any thread starts, so the vector never reallocates while threads write, and
    // each thread writes only its own slot without a lock.
    std::vector<const FunctionDescriptor*> found(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < found.size(); ++i) {
        // The index is captured by value because the loop changes it, while found is captured by
        // reference and outlives the threads. Odd threads resolve a prefixed alias and even ones
        // the canonical name.
        threads.emplace_back([&found, i] {
            for (int n = 0; n < 1000; ++n)
                found[i] = lookup_builtin_function(i % 2 ? "_xlfn.stdev" : "STDEV.S");
        });
    }
    // Joining must come before the reads below, which would otherwise race with the writes.
    // Destroying a thread that is still joinable would also end the program.
    for (std::thread& thread : threads) thread.join();
    // Compares addresses, not names: both spellings must lead to the same row object.
    for (const FunctionDescriptor* row : found) EXPECT_EQ(row, lookup_builtin_name("STDEV.S"));
}

}  // namespace
