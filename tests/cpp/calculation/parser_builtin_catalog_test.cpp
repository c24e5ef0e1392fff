// The parser against the real function catalog: the catalog answers that shape trees.
#include <gtest/gtest.h>

#include "calculation/functions/catalog_services.hpp"
#include "calculation/parser.hpp"
#include "formula_test_support.hpp"

namespace gridmint::calculation {
namespace {

// Returns the error text in place of a tree when parsing fails, so one table column can hold both
// outcomes.
std::string parse_builtin(std::string_view text) {
    auto parsed = parse_formula(text, {}, functions::builtin_catalog_services());
    if (!parsed) return testing::error_dump(parsed.error());
    return testing::dump_expr(parsed->expr);
}

// The same grammar gives different trees depending on the catalog's answers. LAMBDA's result may
// be invoked while SUM's may not, so the second parenthesis of SUM(1)(2) fails at bytes 6..7. A
// bare function name becomes a function value only in an argument position that takes one: COUNTA
// in MAP does, MAX in SUM stays a name.
TEST(ParserWithBuiltinCatalog, CatalogDecisions) {
    struct Case {
        std::string_view text, tree;
    } cases[] = {
        {"LAMBDA(x,x+1)(2)", "(invoke (call LAMBDA (name x) (+ (name x) 1)) 2)"},
        {"_xlfn.LAMBDA(x,x)(2)", "(invoke (call _xlfn.LAMBDA (name x) (name x)) 2)"},
        {"SUM(1)(2)", "error bytes 6..7 [formula.parse.unexpected_token]: unexpected token"},
        {"_xleta.SUM", "(fn SUM)"},
        {"_xlfn._xleta.percentof", "(fn PERCENTOF)"},
        {"_xleta.IF", "(name _xleta.IF)"},
        {"MAP(A1:A3,COUNTA)", "(call MAP (ref A1:A3) (fn COUNTA))"},
        {"GROUPBY(A1:A9,B1:B9,SUM)", "(call GROUPBY (ref A1:A9) (ref B1:B9) (fn SUM))"},
        {"SUM(A1,MAX)", "(call SUM (ref A1) (name MAX))"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_builtin(c.text), c.tree) << c.text;
}

}  // namespace
}  // namespace gridmint::calculation
