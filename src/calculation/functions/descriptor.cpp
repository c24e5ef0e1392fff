// The rows of the families whose rows are not yet written beside their kernels. Rows are
// ordered by family, then by index within the family; those family evaluators rely on
// that numbering. Rows that share a rule list point at the same named array below.

#include "calculation/functions/descriptor.hpp"

#include <array>

namespace gridmint::calculation::functions {
namespace {

using enum DefaultApplies;
using enum FunctionFamily;
using enum Volatility;
using enum CallableEvaluator;
using enum ResultKind;
using enum SheetSpanPolicy;

// Also the filler for the kind field of shapes that keep their kinds in lists or have none, such
// as positional and let_shape; the shape's tag says whether the field counts.
constexpr ArgumentKind V = ArgumentKind::Value;
constexpr ArgumentKind A = ArgumentKind::Array;
// Passed to uniform for ROWS and COLUMNS. The letters inside strings such as "VRVV" are text
// handed to KindList, not uses of these constants, so changing a constant leaves those strings as
// they are.
constexpr ArgumentKind R = ArgumentKind::Reference;
constexpr ArgumentKind N = ArgumentKind::Name;

// An empty optional instead of a very large count, so it cannot be confused with a real limit such
// as the 255 of CHOOSE.
constexpr std::optional<std::uint16_t> unbounded = std::nullopt;

// One kind stands for all the arguments, so the three lists stay empty and the kind field is the
// one that counts.
constexpr ArgumentShape uniform(ArgumentKind kind) {
    return {ShapeTag::Uniform, kind, {}, {}, {}};
}
// Letter i describes argument i, counted from 0. In each positional row of the table the string is
// as long as max_args, as with "VRVV" and the 4 of HLOOKUP, so a change to one needs the same
// change to the other.
constexpr ArgumentShape positional(KindList kinds) {
    return {ShapeTag::Positional, V, kinds, {}, {}};
}
// The leading list sits in the slot that positional uses for its whole list. CHOOSE passes "V",
// "D" and "": one index argument, then a group of one kind that repeats, and no trailing
// arguments. Its arg_step of 1 equals the length of that group.
constexpr ArgumentShape repeating(KindList leading, KindList group, KindList trailing) {
    return {ShapeTag::Repeating, V, leading, group, trailing};
}
// This shape and the next two hold nothing but their tag. The lists are empty and V is filler, so
// code that reads them has to branch on the tag before looking at any kind.
constexpr ArgumentShape let_shape{ShapeTag::Let, V, {}, {}, {}};
constexpr ArgumentShape lambda_shape{ShapeTag::Lambda, V, {}, {}, {}};
constexpr ArgumentShape map_shape{ShapeTag::Map, V, {}, {}, {}};

// This and the helpers below fill DefaultValue by position: tag, number, text, logical, argument
// position. Only the field named by the tag has meaning and the rest are zero or empty, so the
// order here must follow the order of the struct's fields.
constexpr DefaultValue number_default(double value) {
    return {DefaultTag::Number, value, {}, false, 0};
}
// The text arrives as a view. The callers pass literals, "." and "," for NUMBERVALUE, whose
// storage lasts as long as the program.
constexpr DefaultValue text_default(std::string_view value) {
    return {DefaultTag::Text, 0.0, value, false, 0};
}
// Not interchangeable with number_default, because the type of the default can show in the result.
// IF uses both for its third argument: an empty one gives the number 0, an absent one gives the
// logical FALSE.
constexpr DefaultValue logical_default(bool value) {
    return {DefaultTag::Logical, 0.0, {}, value, 0};
}
// The position counts from 0. SUMIF and AVERAGEIF list same_as_argument(0) at position 2, so with
// the third argument absent the range that is tested is also the range that is summed or averaged.
constexpr DefaultValue same_as_argument(std::uint16_t position) {
    return {DefaultTag::SameAsArgument, 0.0, {}, false, position};
}
// Everything except the tag is zero, and those zeros are not a default of 0. Code must look at the
// tag before it reads a value field.
constexpr DefaultValue marker(DefaultTag tag) {
    return {tag, 0.0, {}, false, 0};
}
// Used where a missing argument stands for the #N/A error itself: the not-found value of XLOOKUP
// and the last argument of TEXTAFTER, TEXTBEFORE and TEXTSPLIT.
constexpr DefaultValue not_available_default = marker(DefaultTag::NotAvailable);
// Used for the third argument of FILTER, the value answered when no row or column is kept.
constexpr DefaultValue calc_error_default = marker(DefaultTag::CalcError);
// Markers: the argument stays missing and the family evaluator supplies its own default.
constexpr DefaultValue unspecified = marker(DefaultTag::Unspecified);
// Listed at position 0 for COLUMN, ROW and SHEET, and only for an absent argument. This is why
// those rows have a min_args of 0: ROW() asks about the cell that holds the formula.
constexpr DefaultValue current_cell = marker(DefaultTag::CurrentCell);
// Says that there is no value, which differs from 0 or empty text. NETWORKDAYS uses it for its
// holidays: without a list no extra day is taken out, while a 0 would be a serial like any other.
constexpr DefaultValue nothing = marker(DefaultTag::Nothing);
// Used for INDEX alone, at position 2, for an absent as well as an empty argument. The row
// argument before it has a plain 0, and only when it is empty.
constexpr DefaultValue matching_dimension = marker(DefaultTag::MatchingDimension);
// With two arguments LOOKUP takes its answer from the second argument. A marker instead of
// same_as_argument(1) leaves the evaluator to choose which part of that argument supplies the
// result.
constexpr DefaultValue lookup_vector = marker(DefaultTag::LookupVector);
// Shared by two unlike arguments: the digit count of DEC2BIN and its relatives, where DEC2HEX(10)
// gives "A" with no leading zeros, and the fill value of EXPAND, WRAPCOLS and WRAPROWS. A change
// to its meaning touches both groups.
constexpr DefaultValue unpadded = marker(DefaultTag::Unpadded);
// The sheet name of ADDRESS, whether absent or empty. Together with the defaults 1 and TRUE before
// it, ADDRESS(2, 3) gives $C$2 with no sheet in front.
constexpr DefaultValue no_sheet = marker(DefaultTag::NoSheet);
// A plain 0 would be wrong for the second bound of ERF. ERF(x) integrates from 0 to x, while
// ERF(x, 0) runs from x back to 0 and has the opposite sign, so the evaluator must know that only
// one bound was given.
constexpr DefaultValue single_bound = marker(DefaultTag::SingleBound);
// No number can say this: a default of 1 would make SUBSTITUTE replace the first match and leave
// the others.
constexpr DefaultValue all_instances = marker(DefaultTag::AllInstances);
// The height of the source, known only once that argument is evaluated. OFFSET uses it for an
// absent or empty height; DROP, TAKE and EXPAND use it only for an empty row count.
constexpr DefaultValue source_rows = marker(DefaultTag::SourceRows);
// The width counterpart of source_rows. It applies to absent and empty arguments alike in each
// list that uses it, so a column count can be left out where the row count is not defaulted when
// absent.
constexpr DefaultValue source_columns = marker(DefaultTag::SourceColumns);
// HYPERLINK with one argument, or with an empty second one, shows the link itself as the cell's
// text.
constexpr DefaultValue link_text = marker(DefaultTag::LinkText);

// The 0 only fills the kind field, which has no meaning beside the None tag.
constexpr ReferenceSemantics ref_none{ReferenceSemanticsTag::None, 0};
// The number tells apart functions that share the tag. The rows use 3 for SHEET, 4 for SHEETS, 6
// for ROW, 7 for COLUMN, 8 for ROWS and 9 for COLUMNS, so a row copied from one of these needs its
// own number.
constexpr ReferenceSemantics ref_metadata(std::uint8_t kind) {
    return {ReferenceSemanticsTag::ReferenceMetadata, kind};
}
// Numbered separately from ref_metadata: INDIRECT is 0 and OFFSET is 1. Those two rows are also
// the ones whose result kind is ReturnsReference, so the two columns should be changed together.
constexpr ReferenceSemantics ref_dynamic(std::uint8_t kind) {
    return {ReferenceSemanticsTag::DynamicReference, kind};
}
constexpr ReferenceSemantics ref_sum_range{ReferenceSemanticsTag::ConditionalSumRange, 0};

// clang-format off
// Defaults for omitted arguments: {value, position, applies}, in the order they are tried.
// IF
constexpr OmittedDefault if_defaults[] = {{number_default(0), 1, Empty}, {number_default(0), 2, Empty}, {logical_default(false), 2, Absent}};
// INDEX
constexpr OmittedDefault index_defaults[] = {{number_default(0), 1, Empty}, {matching_dimension, 2, Both}, {number_default(1), 3, Both}};
// MATCH, FIND, SEARCH
constexpr OmittedDefault match_defaults[] = {{number_default(1), 2, Absent}};
// SUMIF, AVERAGEIF
constexpr OmittedDefault sumif_defaults[] = {{same_as_argument(0), 2, Absent}};
// BASE, REGEXTEST, YEARFRAC, DAYS360, RANK.EQ, RANK.AVG
constexpr OmittedDefault base_defaults[] = {{number_default(0), 2, Both}};
// CEILING.MATH, FLOOR.MATH
constexpr OmittedDefault ceiling_math_defaults[] = {{number_default(1), 1, Absent}, {logical_default(false), 2, Both}};
// CEILING.PRECISE, FLOOR.PRECISE, ISO.CEILING, LEFT, RIGHT, WEEKDAY, WEEKNUM
constexpr OmittedDefault ceiling_precise_defaults[] = {{number_default(1), 1, Absent}};
// LOG
constexpr OmittedDefault log_defaults[] = {{number_default(10), 1, Absent}};
// ROUNDDOWN, TRUNC, DELTA, GESTEP, ARRAYTOTEXT
constexpr OmittedDefault rounddown_defaults[] = {{number_default(0), 1, Both}};
// ROMAN
constexpr OmittedDefault roman_defaults[] = {{number_default(0), 1, Absent}};
// BIN2HEX, BIN2OCT, DEC2BIN, DEC2HEX, DEC2OCT, HEX2BIN, HEX2OCT, OCT2BIN, OCT2HEX
constexpr OmittedDefault bin2hex_defaults[] = {{unpadded, 1, Absent}};
// ERF
constexpr OmittedDefault erf_defaults[] = {{single_bound, 1, Absent}};
// COMPLEX, Z.TEST
constexpr OmittedDefault complex_defaults[] = {{unspecified, 2, Absent}};
// ADDRESS
constexpr OmittedDefault address_defaults[] = {{number_default(1), 2, Both}, {logical_default(true), 3, Both}, {no_sheet, 4, Both}};
// COLUMN, ROW, SHEET
constexpr OmittedDefault column_defaults[] = {{current_cell, 0, Absent}};
// HLOOKUP, VLOOKUP
constexpr OmittedDefault hlookup_defaults[] = {{logical_default(true), 3, Both}};
// HYPERLINK
constexpr OmittedDefault hyperlink_defaults[] = {{link_text, 1, Both}};
// INDIRECT
constexpr OmittedDefault indirect_defaults[] = {{logical_default(true), 1, Absent}};
// LOOKUP
constexpr OmittedDefault lookup_defaults[] = {{lookup_vector, 2, Absent}};
// OFFSET
constexpr OmittedDefault offset_defaults[] = {{source_rows, 3, Both}, {source_columns, 4, Both}};
// SHEETS
constexpr OmittedDefault sheets_defaults[] = {{nothing, 0, Absent}};
// XMATCH
constexpr OmittedDefault xmatch_defaults[] = {{number_default(0), 2, Both}, {number_default(1), 3, Both}};
// XLOOKUP
constexpr OmittedDefault xlookup_defaults[] = {{not_available_default, 3, Both}, {number_default(0), 4, Both}, {number_default(1), 5, Both}};
// GROUPBY
constexpr OmittedDefault groupby_defaults[] = {{unspecified, 3, Absent}, {unspecified, 4, Absent}, {unspecified, 5, Absent}, {unspecified, 6, Absent}, {unspecified, 7, Absent}};
// PIVOTBY
constexpr OmittedDefault pivotby_defaults[] = {{unspecified, 4, Absent}, {unspecified, 5, Absent}, {unspecified, 6, Absent}, {unspecified, 7, Absent}, {unspecified, 8, Absent}, {unspecified, 9, Absent}, {unspecified, 10, Absent}};
// SUBSTITUTE
constexpr OmittedDefault substitute_defaults[] = {{all_instances, 3, Absent}};
// NUMBERVALUE
constexpr OmittedDefault numbervalue_defaults[] = {{text_default("."), 1, Both}, {text_default(","), 2, Both}};
// DOLLAR
constexpr OmittedDefault dollar_defaults[] = {{number_default(2), 1, Both}};
// TEXTAFTER, TEXTBEFORE
constexpr OmittedDefault textafter_defaults[] = {{number_default(1), 2, Absent}, {number_default(0), 3, Both}, {logical_default(false), 4, Both}, {not_available_default, 5, Absent}};
// VALUETOTEXT
constexpr OmittedDefault valuetotext_defaults[] = {{logical_default(false), 1, Both}};
// REGEXEXTRACT
constexpr OmittedDefault regexextract_defaults[] = {{number_default(0), 2, Both}, {number_default(0), 3, Both}};
// REGEXREPLACE, FV, NPER, PMT, PV
constexpr OmittedDefault regexreplace_defaults[] = {{number_default(0), 3, Both}, {number_default(0), 4, Both}};
// TEXTSPLIT
constexpr OmittedDefault textsplit_defaults[] = {{nothing, 2, Both}, {logical_default(false), 3, Both}, {number_default(0), 4, Both}, {not_available_default, 5, Both}};
// NETWORKDAYS, WORKDAY
constexpr OmittedDefault networkdays_defaults[] = {{nothing, 2, Both}};
// NETWORKDAYS.INTL, WORKDAY.INTL
constexpr OmittedDefault networkdays_intl_defaults[] = {{number_default(1), 2, Both}, {nothing, 3, Both}};
// DROP, TAKE
constexpr OmittedDefault drop_defaults[] = {{source_rows, 1, Empty}, {source_columns, 2, Both}};
// EXPAND
constexpr OmittedDefault expand_defaults[] = {{source_rows, 1, Empty}, {source_columns, 2, Both}, {unpadded, 3, Both}};
// FILTER
constexpr OmittedDefault filter_defaults[] = {{calc_error_default, 2, Both}};
// SEQUENCE
constexpr OmittedDefault sequence_defaults[] = {{number_default(1), 0, Empty}, {number_default(1), 1, Both}, {number_default(1), 2, Both}, {number_default(1), 3, Both}};
// SORT
constexpr OmittedDefault sort_defaults[] = {{number_default(1), 1, Both}, {number_default(1), 2, Both}, {logical_default(false), 3, Both}};
// TOCOL, TOROW
constexpr OmittedDefault tocol_defaults[] = {{number_default(0), 1, Both}, {logical_default(false), 2, Both}};
// TRIMRANGE
constexpr OmittedDefault trimrange_defaults[] = {{number_default(3), 1, Both}, {number_default(3), 2, Both}};
// UNIQUE
constexpr OmittedDefault unique_defaults[] = {{logical_default(false), 1, Both}, {logical_default(false), 2, Both}};
// WRAPCOLS, WRAPROWS
constexpr OmittedDefault wrapcols_defaults[] = {{unpadded, 2, Both}};
// GROWTH, TREND
constexpr OmittedDefault growth_defaults[] = {{unspecified, 1, Absent}, {unspecified, 2, Absent}, {logical_default(true), 3, Absent}};
// LINEST, LOGEST
constexpr OmittedDefault linest_defaults[] = {{unspecified, 1, Absent}, {logical_default(true), 2, Absent}, {logical_default(false), 3, Absent}};
// PERCENTRANK.INC
constexpr OmittedDefault percentrank_inc_defaults[] = {{number_default(3), 2, Absent}};
// BETA.DIST
constexpr OmittedDefault beta_dist_defaults[] = {{number_default(0), 4, Absent}, {number_default(1), 5, Absent}};
// BETADIST, BETA.INV
constexpr OmittedDefault betadist_defaults[] = {{number_default(0), 3, Absent}, {number_default(1), 4, Absent}};
// DB
constexpr OmittedDefault db_defaults[] = {{number_default(12), 4, Absent}};
// DDB
constexpr OmittedDefault ddb_defaults[] = {{number_default(2), 4, Absent}};
// IPMT, PPMT
constexpr OmittedDefault ipmt_defaults[] = {{number_default(0), 4, Both}, {number_default(0), 5, Both}};
// IRR
constexpr OmittedDefault irr_defaults[] = {{number_default(0.1), 1, Absent}};
// RATE
constexpr OmittedDefault rate_defaults[] = {{number_default(0), 3, Both}, {number_default(0), 4, Both}, {number_default(0.1), 5, Absent}};
// XIRR
constexpr OmittedDefault xirr_defaults[] = {{number_default(0.1), 2, Absent}};
// ACCRINT
constexpr OmittedDefault accrint_defaults[] = {{number_default(0), 6, Both}, {logical_default(true), 7, Both}};
// ACCRINTM
constexpr OmittedDefault accrintm_defaults[] = {{unspecified, 3, Absent}, {number_default(1000), 3, Empty}, {number_default(0), 4, Both}};
// COUPDAYBS, COUPDAYS, COUPDAYSNC, COUPNCD, COUPNUM, COUPPCD
constexpr OmittedDefault coupdaybs_defaults[] = {{number_default(0), 3, Both}};
// DISC, INTRATE, PRICEDISC, RECEIVED, YIELDDISC
constexpr OmittedDefault disc_defaults[] = {{number_default(0), 4, Both}};
// DURATION, MDURATION, PRICEMAT, YIELDMAT
constexpr OmittedDefault duration_defaults[] = {{number_default(0), 5, Both}};
// ODDFPRICE, ODDFYIELD
constexpr OmittedDefault oddfprice_defaults[] = {{number_default(0), 8, Both}};
// ODDLPRICE, ODDLYIELD
constexpr OmittedDefault oddlprice_defaults[] = {{number_default(0), 7, Both}};
// PRICE, YIELD
constexpr OmittedDefault price_defaults[] = {{number_default(0), 6, Both}};

// Defaults for arguments at repeating positions.
constexpr RepeatingDefault sortby_repeating_defaults[] = {{number_default(1), 2, 2, Both}};

// Legacy names, one per target row; every alias is official.
constexpr FunctionAlias alias_covar{"COVAR", true};  // -> COVARIANCE.P
// An alias holds only a name and a flag. Arity, shape and defaults belong to the row it is
// attached to, so the old name must accept the same arguments in the same order as its target.
constexpr FunctionAlias alias_ftest{"FTEST", true};  // -> F.TEST
constexpr FunctionAlias alias_ttest{"TTEST", true};  // -> T.TEST
constexpr FunctionAlias alias_ztest{"ZTEST", true};  // -> Z.TEST
// MODE answers a single value, hence the SNGL form and not MODE.MULT, which answers an array.
constexpr FunctionAlias alias_mode{"MODE", true};  // -> MODE.SNGL
// The inclusive form interpolates over n - 1 steps: for 1, 2, 3, 4 at 0.25 it gives 1.75, where
// PERCENTILE.EXC gives 1.25.
constexpr FunctionAlias alias_percentile{"PERCENTILE", true};  // -> PERCENTILE.INC
// Under the old name too, an absent third argument means 3 significant digits, from
// percentrank_inc_defaults.
constexpr FunctionAlias alias_percentrank{"PERCENTRANK", true};  // -> PERCENTRANK.INC
// Quarters 0 and 4 are valid here and give the minimum and maximum; QUARTILE.EXC refuses them.
constexpr FunctionAlias alias_quartile{"QUARTILE", true};  // -> QUARTILE.INC
// Ties share the best rank: among 9, 7, 7, 5 each 7 ranks 2, where RANK.AVG would give 2.5.
constexpr FunctionAlias alias_rank{"RANK", true};  // -> RANK.EQ
constexpr FunctionAlias alias_forecast{"FORECAST", true};  // -> FORECAST.LINEAR
// The sample form, dividing by n - 1: for 1 and 3 it gives about 1.414, while STDEVP gives 1.
constexpr FunctionAlias alias_stdev{"STDEV", true};  // -> STDEV.S
// The sample form as well: for 1 and 3 it gives 2, while VARP gives 1.
constexpr FunctionAlias alias_var{"VAR", true};  // -> VAR.S
constexpr FunctionAlias alias_expondist{"EXPONDIST", true};  // -> EXPON.DIST
constexpr FunctionAlias alias_normdist{"NORMDIST", true};  // -> NORM.DIST
constexpr FunctionAlias alias_poisson{"POISSON", true};  // -> POISSON.DIST
constexpr FunctionAlias alias_stdevp{"STDEVP", true};  // -> STDEV.P
constexpr FunctionAlias alias_varp{"VARP", true};  // -> VAR.P
// Takes a mean and a standard deviation after the probability, unlike NORMSINV, whose name differs
// by one letter.
constexpr FunctionAlias alias_norminv{"NORMINV", true};  // -> NORM.INV
// The standard normal form, with mean 0 and deviation 1 built in, so the probability is its only
// argument.
constexpr FunctionAlias alias_normsinv{"NORMSINV", true};  // -> NORM.S.INV
constexpr FunctionAlias alias_loginv{"LOGINV", true};  // -> LOGNORM.INV
// FDIST is the right-tail probability. Pointing it at F.DIST, the left-tail form, would turn p
// into 1 - p.
constexpr FunctionAlias alias_fdist{"FDIST", true};  // -> F.DIST.RT
// Right-tailed like FDIST, so that it undoes that function; F.INV takes a left-tail probability.
constexpr FunctionAlias alias_finv{"FINV", true};  // -> F.INV.RT
// The probability covers both tails: 0.05 leaves 0.025 in each. T.INV takes a left-tail
// probability and would give another cut-off.
constexpr FunctionAlias alias_tinv{"TINV", true};  // -> T.INV.2T
// The bounds 0 and 1 that betadist_defaults lists for BETA.INV serve this name as well.
constexpr FunctionAlias alias_betainv{"BETAINV", true};  // -> BETA.INV
constexpr FunctionAlias alias_binomdist{"BINOMDIST", true};  // -> BINOM.DIST
// Old and new names look unrelated, but both give the smallest number of successes whose
// cumulative probability reaches the criterion.
constexpr FunctionAlias alias_critbinom{"CRITBINOM", true};  // -> BINOM.INV
constexpr FunctionAlias alias_gammadist{"GAMMADIST", true};  // -> GAMMA.DIST
constexpr FunctionAlias alias_gammainv{"GAMMAINV", true};  // -> GAMMA.INV
constexpr FunctionAlias alias_gammaln{"GAMMALN", true};  // -> GAMMALN.PRECISE

// Columns, in field order: max_args, min_args, arg_step, shape, omitted_defaults,
// repeating_defaults, allows_omitted, name, canonical_name, aliases, eta_name,
// reference_semantics, array_arm, array_mode, family, index, returns_array, listed, official,
// volatility, callable_evaluator, result_kind, tier, array_tier, sheet_span_policy.
// The rows leave the fields of rows written with parameters at their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
constexpr FunctionDescriptor table[] = {
    {5,         2, 1, positional("VVVVV"),       address_defaults,          {},                        false, "ADDRESS",               "ADDRESS",               {},                {},          ref_none,        10, 0,  Lookup,                0,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {255,       2, 1, repeating("V", "D", ""),   {},                        {},                        false, "CHOOSE",                "CHOOSE",                {},                {},          ref_none,        10, 0,  Lookup,                1,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {1,         0, 1, positional("R"),           column_defaults,           {},                        false, "COLUMN",                "COLUMN",                {},                {},          ref_metadata(7), 10, 0,  Lookup,                2,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {1,         1, 1, uniform(R),                {},                        {},                        false, "COLUMNS",               "COLUMNS",               {},                {},          ref_metadata(9), 10, 0,  Lookup,                3,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {4,         3, 1, positional("VRVV"),        hlookup_defaults,          {},                        false, "HLOOKUP",               "HLOOKUP",               {},                {},          ref_none,        10, 0,  Lookup,                4,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {2,         1, 1, positional("VV"),          hyperlink_defaults,        {},                        false, "HYPERLINK",             "HYPERLINK",             {},                {},          ref_none,        10, 0,  Lookup,                5,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {2,         1, 1, positional("VV"),          indirect_defaults,         {},                        false, "INDIRECT",              "INDIRECT",              {},                {},          ref_dynamic(0),  10, 0,  Lookup,                6,  false, true, true,  Stable,            NotCallable,       ReturnsReference,      0, 0, SpanUnsupported},
    {3,         2, 1, positional("VAA"),         lookup_defaults,           {},                        false, "LOOKUP",                "LOOKUP",                {},                {},          ref_none,        10, 0,  Lookup,                7,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {5,         3, 1, positional("RVVVV"),       offset_defaults,           {},                        false, "OFFSET",                "OFFSET",                {},                {},          ref_dynamic(1),  10, 0,  Lookup,                8,  false, true, true,  Stable,            NotCallable,       ReturnsReference,      0, 0, SpanRefError},
    {1,         1, 1, uniform(R),                {},                        {},                        false, "ROWS",                  "ROWS",                  {},                {},          ref_metadata(8), 10, 0,  Lookup,                9,  false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {1,         0, 1, positional("R"),           column_defaults,           {},                        false, "ROW",                   "ROW",                   {},                {},          ref_metadata(6), 10, 0,  Lookup,                10, false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanUnsupported},
    {1,         0, 1, positional("R"),           column_defaults,           {},                        false, "SHEET",                 "SHEET",                 {},                {},          ref_metadata(3), 10, 0,  Lookup,                11, false, true, true,  Stable,            NotCallable,       PlainValue,            2, 0, SpanValueError},
    {1,         0, 1, positional("R"),           sheets_defaults,           {},                        false, "SHEETS",                "SHEETS",                {},                {},          ref_metadata(4), 10, 0,  Lookup,                12, false, true, true,  Stable,            NotCallable,       PlainValue,            2, 0, SpanAccepted},
    {4,         3, 1, positional("VRVV"),        hlookup_defaults,          {},                        false, "VLOOKUP",               "VLOOKUP",               {},                {},          ref_none,        10, 0,  Lookup,                13, false, true, true,  Stable,            NotCallable,       PlainValue,            0, 0, SpanValueError},
    {4,         2, 1, positional("VAVV"),        xmatch_defaults,           {},                        false, "XMATCH",                "XMATCH",                {},                {},          ref_none,        10, 0,  Lookup,                14, false, true, true,  Stable,            NotCallable,       PlainValue,            2, 0, SpanUnsupported},
    {6,         3, 1, positional("VRRDVV"),      xlookup_defaults,          {},                        false, "XLOOKUP",               "XLOOKUP",               {},                {},          ref_none,        9,  0,  Lookup,                15, true,  true, true,  Stable,            NotCallable,       MayReturnArray,        0, 8, SpanUnsupported},
};
#pragma GCC diagnostic pop
// clang-format on

}  // namespace

// Finds the family's rows as one unbroken run with two linear scans. A family split into two runs
// would lose the second, so new rows must go next to their relatives. For Lookup the run starts at
// ADDRESS and ends after XLOOKUP, 16 rows whose offsets in the span equal their index column. The
// span points into the constant table and stays valid for the whole program.
std::span<const FunctionDescriptor> legacy_rows(FunctionFamily family) {
    // Both scans test for the end of the table before reading the family; the other order would
    // read one row past it.
    const FunctionDescriptor* first = std::begin(table);
    while (first != std::end(table) && first->family != family) ++first;
    // Starting at first covers a family with no rows: both pointers are then at the end of the
    // table and the span is empty.
    const FunctionDescriptor* last = first;
    while (last != std::end(table) && last->family == family) ++last;
    // The range is half-open: last points one past the final row of the family.
    return {first, last};
}

}  // namespace gridmint::calculation::functions
