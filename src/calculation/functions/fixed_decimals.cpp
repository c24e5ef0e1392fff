/*
 * Renders a number as text for FIXED: the arguments are read left to right, the shared decimal
 * renderer produces an unsigned magnitude, and the sign is put back before the length limit is
 * checked.
 */
#include "calculation/functions/fixed_decimals.hpp"

#include <string>

#include "calculation/functions/arguments.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/number_format_render.hpp"
#include "calculation/functions/rows.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;

// The number is read as DOLLAR reads it (a text through the workbook's text reading, an
// error value the result), then the decimals, truncated, then the flag.
EvalValue fixed(ArgumentView& a) {
    GRIDMINT_ARG(v, a.scalar(0));
    // Stays 0 when the value is neither an error, a number, a logical nor a text, as for a blank
    // cell.
    double x = 0;
    if (v->is_error()) return *v;
    if (v->is_number()) {
        x = v->as_number();
    } else if (v->is_logical()) {
        x = v->as_logical() ? 1 : 0;
    } else if (v->is_text()) {
        auto parsed = runtime::read_number_text(v->as_text(), a.context().text_reading());
        if (!parsed) return error(Kind::Value);
        x = *parsed;
    }
    std::int32_t places = 2;
    if (a.given(1)) {
        GRIDMINT_ARG(n, a.number(1));
        // Saturating keeps a huge count of decimals within 32 bits, leaving the renderer to accept
        // or refuse it.
        places = saturating_i32(*n);
    }
    bool grouped = true;
    if (a.given(2)) {
        GRIDMINT_ARG(no_commas, a.logical(2));
        // The argument asks for no separators, so its sense is inverted: TRUE gives grouped =
        // false.
        grouped = !*no_commas;
    }
    auto rendered = render_decimal_places(x, places, grouped);
    if (!rendered) return error(rendered.error());
    std::string text = std::move(rendered->magnitude);
    if (rendered->negative) text.insert(0, 1, '-');
    // Checked after the sign is inserted, so the minus counts toward the limit.
    if (text.size() > a.context().options.limits.max_text_bytes) return error(text_bytes_error);
    return EvalValue::text(std::move(text));
}

constexpr FunctionDescriptor family_rows[] = {
    row("FIXED", arity(1, 3), {scalar(), number(), logical()}, lazy(fixed)),
};

}  // namespace

std::span<const FunctionDescriptor> fixed_decimal_rows() {
    return family_rows;
}

}  // namespace gridmint::calculation::functions
