/*
 * Turns evaluation values into logicals, numbers and text, writes numbers in their shown form, and
 * orders values in two ways. Each coercion switches on the value's kind and passes an error on as
 * the unexpected result. Number text is built by append_number_display_text, which writes whole
 * numbers below 1E15 itself and sends other finite ones through shown_digits to
 * append_shown_digits. compare_values serves formula comparison and lets a blank act as zero,
 * while compare_values_for_sort keeps kinds apart and gives sort_positions_by_key a consistent
 * order. No state is kept between calls.
 */
#include "calculation/runtime/coercion.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "calculation/decimal.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::runtime {

namespace {

bool equal_ascii_ignore_case(std::string_view text, std::string_view lower_word) noexcept {
    return base::ascii::equal_ignore_case(text, lower_word);
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Treating NaN as equal to everything makes this unfit for sorting: 1 equals NaN and NaN equals 2,
// yet 1 is less than 2. The sort order uses std::strong_order instead.
std::strong_ordering order_of_doubles(double a, double b) noexcept {
    if (a < b) return std::strong_ordering::less;
    if (a > b) return std::strong_ordering::greater;
    return std::strong_ordering::equal;  // equal, or NaN on either side
}

// Writes the 15-digit form positionally for magnitudes from 1E-18 up to below 1E+15, and
// beyond them as a mantissa with "E+" or "E-" and at least two exponent digits (1.5E+20,
// 1E-20).
void append_shown_digits(std::string& out, const ShownDigits& shown) {
    const char* digits = shown.digits.data();
    const std::size_t count = shown.count;
    // The power of ten of the first digit: 1234.5 has digits 12345 and exponent 3, 0.05 has digit
    // 5 and exponent -2.
    const int leading = shown.exponent;
    if (shown.negative) out.push_back('-');
    if (leading >= -18 && leading <= 14) {
        if (leading < 0) {
            out += "0.";
            // Zeros between the point and the first digit: exponent -2 gives one, as in 0.05, and
            // exponent -1 gives none.
            out.append(static_cast<std::size_t>(-leading - 1), '0');
            out.append(digits, count);
        } else if (static_cast<std::size_t>(leading) + 1 >= count) {
            // No digits are left for a fraction, so zeros fill up the integer part.
            // 99999999999999.99 rounds to the single digit 1 with exponent 14 and gets 14 zeros.
            out.append(digits, count);
            out.append(static_cast<std::size_t>(leading) + 1 - count, '0');
        } else {
            // The point falls inside the digits: 12345 with exponent 3 splits into 1234 and 5.
            out.append(digits, static_cast<std::size_t>(leading) + 1);
            out.push_back('.');
            out.append(digits + leading + 1, count - static_cast<std::size_t>(leading) - 1);
        }
        return;
    }
    out.push_back(digits[0]);
    if (count > 1) {
        out.push_back('.');
        out.append(digits + 1, count - 1);
    }
    out.push_back('E');
    out.push_back(leading < 0 ? '-' : '+');
    const int exponent = leading < 0 ? -leading : leading;
    if (exponent < 10) out.push_back('0');
    std::array<char, 8> exponent_digits;
    char* exponent_end = std::to_chars(exponent_digits.data(),
                                       exponent_digits.data() + exponent_digits.size(), exponent)
                             .ptr;
    out.append(exponent_digits.data(), exponent_end);
}

}  // namespace

// Trims the front, then the back, one decoded scalar at a time, and returns a view into the
// caller's text, which must outlive it. Bytes that do not decode end the trimming on their side.
std::string_view trim_white_space(std::string_view text) noexcept {
    namespace u = base::unicode;
    std::size_t start = 0;
    while (start < text.size()) {
        auto decoded = u::decode_utf8(text, start);
        if (!decoded || !u::is_white_space(decoded->scalar)) break;
        start += decoded->length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last scalar.
        std::size_t lead = end - 1;
        while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        auto decoded = u::decode_utf8(text, lead);
        // The scalar must end exactly at `end`. With a space followed by a stray continuation
        // byte, the step back lands on the space, whose length of 1 falls short, so nothing is
        // cut.
        if (!decoded || lead + decoded->length != end || !u::is_white_space(decoded->scalar)) break;
        end = lead;
    }
    return text.substr(start, end - start);
}

// Checks the whole grammar by hand, then lets std::from_chars convert the unsigned body. The digit
// runs found on the way are kept because they later tell overflow from underflow.
std::optional<double> parse_number_text(std::string_view text) noexcept {
    std::size_t i = 0;
    bool negative = false;
    // The sign comes off here because std::from_chars takes no leading plus. A second sign, as in
    // +-5, stays in the body and fails for want of digits.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string_view body = text.substr(i);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (equal_ascii_ignore_case(body, "inf") || equal_ascii_ignore_case(body, "infinity"))
        return negative ? -infinity : infinity;
    if (equal_ascii_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::size_t j = 0;
    std::size_t integer_start = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    std::string_view integer_digits = body.substr(integer_start, j - integer_start);
    std::string_view fraction_digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        std::size_t fraction_start = j;
        while (j < body.size() && is_digit(body[j])) ++j;
        fraction_digits = body.substr(fraction_start, j - fraction_start);
    }
    // Rejects an empty body, a lone point and e5, while 5. and .5 pass.
    if (integer_digits.empty() && fraction_digits.empty()) return std::nullopt;
    std::int64_t written_exponent = 0;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        bool exponent_negative = false;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
            exponent_negative = body[j] == '-';
            ++j;
        }
        std::size_t exponent_start = j;
        while (j < body.size() && is_digit(body[j])) {
            // The value stops growing once it reaches 1E9, though further digits are still
            // consumed, so a long exponent cannot overflow: the largest value possible is
            // 9,999,999,999.
            if (written_exponent < 1'000'000'000)
                written_exponent = written_exponent * 10 + (body[j] - '0');
            ++j;
        }
        if (j == exponent_start) return std::nullopt;
        if (exponent_negative) written_exponent = -written_exponent;
    }
    if (j != body.size()) return std::nullopt;

    double value = 0.0;
    auto [end, error] =
        std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Out of range both ways: decide by the magnitude of the first non-zero digit.
        std::int64_t magnitude = 0;
        auto first_nonzero = integer_digits.find_first_not_of('0');
        if (first_nonzero != std::string_view::npos) {
            // Counts the integer digits from the first non-zero one: 123e400 gives 3, and 3 + 400
            // is positive, hence infinity.
            magnitude = static_cast<std::int64_t>(integer_digits.size() - first_nonzero);
        } else {
            auto fraction_nonzero = fraction_digits.find_first_not_of('0');
            // Minus the number of zeros right after the point: 0.001e-400 gives -2, and -2 - 400
            // is negative, hence zero.
            magnitude = -static_cast<std::int64_t>(
                fraction_nonzero == std::string_view::npos ? 0 : fraction_nonzero);
        }
        // std::from_chars leaves `value` untouched when the result is out of range, so it is set
        // here. Such a result is either huge or tiny, so the sign of the estimated exponent is
        // enough.
        value = magnitude + written_exponent > 0 ? infinity : 0.0;
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    // Negating a zero gives -0.0, which compare_values takes as equal to 0 but
    // compare_values_for_sort places before it.
    return negative ? -value : value;
}

std::expected<bool, CalculationErrorKind> coerce_to_logical(const EvalValue& value) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return false;
        case EvalValueKind::Number:
            return value.as_number() != 0.0;
        case EvalValueKind::Text: {
            const std::string& text = value.as_text();
            if (equal_ascii_ignore_case(text, "true")) return true;
            if (equal_ascii_ignore_case(text, "false")) return false;
            return std::unexpected(CalculationErrorKind::Value);
        }
        case EvalValueKind::Logical:
            return value.as_logical();
        case EvalValueKind::Error:
            return std::unexpected(value.as_error());
    }
    throw std::logic_error("unreachable evaluation value kind");
}

std::expected<double, CalculationErrorKind> coerce_to_number(const EvalValue& value,
                                                             const TextReading& reading) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return 0.0;
        case EvalValueKind::Number:
            return value.as_number();
        case EvalValueKind::Text: {
            // Goes through read_number_text rather than straight to parse_number_text, so the
            // outcome can depend on `reading`.
            auto parsed = read_number_text(value.as_text(), reading);
            if (!parsed) return std::unexpected(CalculationErrorKind::Value);
            return *parsed;
        }
        case EvalValueKind::Logical:
            return value.as_logical() ? 1.0 : 0.0;
        case EvalValueKind::Error:
            return std::unexpected(value.as_error());
    }
    throw std::logic_error("unreachable evaluation value kind");
}

std::expected<std::string, CalculationErrorKind> coerce_to_text(const EvalValue& value) {
    switch (value.kind()) {
        case EvalValueKind::Blank:
            return std::string();
        case EvalValueKind::Number:
            return number_to_display_text(value.as_number());
        case EvalValueKind::Text:
            return value.as_text();
        case EvalValueKind::Logical:
            return std::string(value.as_logical() ? "TRUE" : "FALSE");
        case EvalValueKind::Error:
            return std::unexpected(value.as_error());
    }
    throw std::logic_error("unreachable evaluation value kind");
}

void append_number_display_text(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // Whole numbers below 1e15 are their own 15-digit form; most cells hold such numbers.
    if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
        // The cast is exact in this range, and at most 15 digits and a sign fit the buffer. -0.0
        // becomes the integer 0 and so shows without a minus.
        std::array<char, 24> digits;
        auto end = std::to_chars(digits.data(), digits.data() + digits.size(),
                                 static_cast<std::int64_t>(x))
                       .ptr;
        out.append(digits.data(), end);
        return;
    }
    // Reached by fractions and by magnitudes of 1E15 or more. 0.1 + 0.2 shows as 0.3, since its
    // excess lies beyond the 15th digit.
    append_shown_digits(out, shown_digits(x));
}

std::string number_to_display_text(double value) {
    std::string out;
    append_number_display_text(out, value);
    return out;
}

// Settles errors, then blanks, then differing kinds, then values of one kind. Blanks must come
// before the kind test, which would otherwise rank a blank by its kind instead of as a zero.
std::expected<std::strong_ordering, CalculationErrorKind> compare_values(const EvalValue& a,
                                                                         const EvalValue& b) {
    if (a.is_error()) return std::unexpected(a.as_error());
    if (b.is_error()) return std::unexpected(b.as_error());
    if (a.is_blank() || b.is_blank()) {
        if (a.is_blank() && b.is_blank()) return std::strong_ordering::equal;
        const EvalValue& other = a.is_blank() ? b : a;
        std::strong_ordering order = std::strong_ordering::equal;
        switch (other.kind()) {
            case EvalValueKind::Number:
                // The blank stands in as 0, so it is greater than -3, equal to 0 and less than 5.
                order = order_of_doubles(0.0, other.as_number());
                break;
            case EvalValueKind::Text:
                order = other.as_text().empty() ? std::strong_ordering::equal
                                                : std::strong_ordering::less;
                break;
            case EvalValueKind::Logical:
                order =
                    other.as_logical() ? std::strong_ordering::less : std::strong_ordering::equal;
                break;
            default:
                break;
        }
        // `order` compares the blank side with the other; turn it round when blank is b.
        if (a.is_blank()) return order;
        // Comparing 0 with an ordering reverses it. For 5 against a blank, `order` is less (0
        // before 5) and the result is greater.
        return 0 <=> order;
    }
    // Numbers < texts < logicals: their variant indices are already in that order.
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    // Both sides have the same kind here, and blanks and errors have already returned.
    switch (a.kind()) {
        case EvalValueKind::Number:
            return order_of_doubles(a.as_number(), b.as_number());
        case EvalValueKind::Text:
            return textcmp::cmp_ignore_case(a.as_text(), b.as_text());
        case EvalValueKind::Logical:
            return a.as_logical() <=> b.as_logical();
        default:
            break;
    }
    throw std::logic_error("unreachable evaluation value kind");
}

// Unlike compare_values, this ranks errors as ordinary values and lets no blank act as zero: a
// blank goes before -5. That keeps the order consistent across a whole array, which
// std::stable_sort requires.
std::strong_ordering compare_values_for_sort(const EvalValue& a, const EvalValue& b) {
    if (a.kind() != b.kind()) return a.kind() <=> b.kind();
    switch (a.kind()) {
        case EvalValueKind::Blank:
            return std::strong_ordering::equal;
        case EvalValueKind::Number: {
            // NaN gets a fixed place too: after infinity when its sign bit is clear, before
            // -infinity when it is set.
            auto total = std::strong_order(a.as_number(), b.as_number());
            return total;
        }
        case EvalValueKind::Text:
            return textcmp::cmp_ignore_case(a.as_text(), b.as_text());
        case EvalValueKind::Logical:
            return a.as_logical() <=> b.as_logical();
        case EvalValueKind::Error:
            // Resource limits share one literal, so two different ones tie here and a stable sort
            // keeps their input order.
            return error_literal(a.as_error()).compare(error_literal(b.as_error())) <=> 0;
    }
    throw std::logic_error("unreachable evaluation value kind");
}

void sort_positions_by_key(std::span<const EvalValue> values, std::size_t columns,
                           std::size_t sort_index, bool by_column, std::int64_t sort_order,
                           std::span<std::size_t> positions) {
    auto key = [&](std::size_t position) -> const EvalValue& {
        // Row-major offsets, with positions counted from 0: for 3 columns and sort_index 2, row 4
        // has its key at 1 + 3 * 4 = 13, and column 2 at 3 * 1 + 2 = 5.
        std::size_t index =
            by_column ? columns * (sort_index - 1) + position : sort_index - 1 + columns * position;
        // A sort_index of 0 wraps round in the unsigned arithmetic above, so it is tested by
        // itself. Nothing is read before both tests pass.
        if (sort_index == 0 || index >= values.size())
            throw std::logic_error("sort key index lies outside the array");
        return values[index];
    };
    bool ascending = sort_order == 1;
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t x, std::size_t y) {
        auto order = compare_values_for_sort(key(x), key(y));
        // Both directions use a strict test, so equal keys answer false and keep their order.
        // Negating the ascending test instead would place equal keys before each other and break
        // what std::stable_sort relies on.
        return ascending ? order < 0 : order > 0;
    });
}

}  // namespace gridmint::calculation::runtime

namespace gridmint::calculation::runtime::textcmp {

bool eq_ignore_case(std::string_view a, std::string_view b) noexcept {
    return base::unicode::equal_ignore_case(a, b);
}

// Formula comparison and sorting both take their text order from here, so a change affects both.
std::strong_ordering cmp_ignore_case(std::string_view a, std::string_view b) noexcept {
    return base::unicode::compare_ignore_case(a, b) <=> 0;
}

}  // namespace gridmint::calculation::runtime::textcmp
