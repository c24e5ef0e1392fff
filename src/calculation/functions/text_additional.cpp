#include "calculation/functions/text_additional.hpp"

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "calculation/decimal.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/functions/number_format_render.hpp"
#include "calculation/functions/text.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"
#include "calculation/runtime/number_text.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace u = base::unicode;

// Windows-1252 bytes 0x80 to 0x9F; 0 where the code page defines no character.
constexpr std::array<char32_t, 32> cp1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<char32_t> cp1252_character(unsigned byte) {
    if (byte >= 0x80 && byte <= 0x9F) {
        const char32_t c = cp1252_high[byte - 0x80];
        if (c == 0) return std::nullopt;
        return c;
    }
    if (byte == 0 || byte > 0xFF) return std::nullopt;
    return static_cast<char32_t>(byte);
}

std::optional<unsigned> cp1252_byte(char32_t c) {
    if ((c >= 0x01 && c <= 0x7F) || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned>(c);
    for (unsigned i = 0; i < cp1252_high.size(); ++i)
        if (cp1252_high[i] != 0 && cp1252_high[i] == c) return 0x80 + i;
    return std::nullopt;
}

// The first scalar of a text; none for an empty or malformed start.
std::optional<u::Decoded> first_character(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return u::decode_utf8(text, 0);
}

class Members {
public:
    Members(const EvaluationContext& context, const EvaluationFrame& frame,
            std::span<const Expr> args)
        : context_(context),
          frame_(frame),
          args_(args),
          limit_(context.options.limits.max_text_bytes) {}

    bool count_in(std::size_t low, std::size_t high) const {
        return args_.size() >= low && args_.size() <= high;
    }
    std::expected<std::string, Kind> text(std::size_t i) const {
        return text_argument(context_, frame_, args_[i]);
    }
    std::expected<double, Kind> number(std::size_t i) const {
        return number_argument(context_, frame_, args_[i]);
    }
    std::expected<bool, Kind> logical(std::size_t i) const {
        return runtime::coerce_to_logical(evaluate_scalar(context_, frame_, args_[i]).value);
    }
    EvalValue limited(std::string text) const {
        if (text.size() > limit_) return error(text_bytes_error);
        return EvalValue::text(std::move(text));
    }

    EvalValue character(bool unicode) const;
    EvalValue code(bool unicode) const;
    EvalValue numbervalue() const;
    EvalValue clean() const;
    EvalValue concatenate() const;
    EvalValue dollar() const;
    EvalValue text_before_after(bool after) const;
    EvalValue value() const;
    EvalValue valuetotext() const;

private:
    std::optional<Kind> charge_one() const { return charge_iteration(context_, frame_); }

    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::span<const Expr> args_;
    std::uint64_t limit_;
};

EvalValue Members::character(bool unicode) const {
    if (!count_in(1, 1)) return error(Kind::Value);
    auto n = number(0);
    if (!n) return error(n.error());
    const double high = unicode ? 1114111.0 : 255.0;
    if (!(*n >= 1.0 && *n <= high)) return error(Kind::Value);
    const auto value = static_cast<std::uint32_t>(std::trunc(*n));
    std::optional<char32_t> c;
    if (unicode) {
        if (value < 0xD800 || value > 0xDFFF) c = static_cast<char32_t>(value);
    } else {
        c = cp1252_character(value);
    }
    if (!c) return error(Kind::Value);
    std::string out;
    u::append_utf8(out, *c);
    return limited(std::move(out));
}

EvalValue Members::code(bool unicode) const {
    if (!count_in(1, 1)) return error(Kind::Value);
    auto t = text(0);
    if (!t) return error(t.error());
    auto first = first_character(*t);
    if (!first) return error(Kind::Value);
    if (unicode) return EvalValue::number(static_cast<double>(first->scalar));
    auto byte = cp1252_byte(first->scalar);
    if (!byte) return error(Kind::Value);
    return EvalValue::number(static_cast<double>(*byte));
}

EvalValue Members::numbervalue() const {
    if (!count_in(3, 3)) return error(Kind::Value);
    auto t = text(0);
    if (!t) return error(t.error());
    auto decimal = text(1);
    if (!decimal) return error(decimal.error());
    auto group = text(2);
    if (!group) return error(group.error());
    auto decimal_char = first_character(*decimal);
    auto group_char = first_character(*group);
    if (!decimal_char || !group_char || decimal_char->scalar == group_char->scalar)
        return error(Kind::Value);

    std::string number;
    bool decimal_seen = false, exponent_seen = false, only_space = true;
    std::size_t offset = 0;
    while (offset < t->size()) {
        if (auto failed = charge_one()) return error(*failed);
        auto decoded = u::decode_utf8(*t, offset);
        if (!decoded) return error(Kind::Value);
        const char32_t c = decoded->scalar;
        offset += decoded->length;
        if (c == decimal_char->scalar) {
            if (decimal_seen || exponent_seen) return error(Kind::Value);
            number += '.';
            decimal_seen = true;
        } else if (c == group_char->scalar) {
            if (decimal_seen || exponent_seen) return error(Kind::Value);
        } else if (c == U'\t' || c == U'\n' || c == U'\r' || c == U' ') {
            continue;
        } else if ((c >= U'0' && c <= U'9') || c == U'(' || c == U')' || c == U'+' || c == U'-' ||
                   c == U'%') {
            number += static_cast<char>(c);
        } else if (c == U'E' || c == U'e') {
            number += static_cast<char>(c);
            exponent_seen = true;
        } else {
            return error(Kind::Value);
        }
        only_space = false;
    }
    if (number.empty()) return only_space ? EvalValue::number(0) : error(Kind::Value);
    std::size_t percents = 0;
    while (!number.empty() && number.back() == '%') {
        number.pop_back();
        ++percents;
    }
    std::string_view rest = number;
    bool negate = false;
    if (!rest.empty() && rest.front() == '(') {
        if (rest.size() < 2 || rest.back() != ')') return error(Kind::Value);
        rest = rest.substr(1, rest.size() - 2);
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
            return error(Kind::Value);
        negate = true;
    }
    auto parsed = parse_plain_decimal(rest);
    if (!parsed) return error(Kind::Value);
    double x = negate ? -*parsed : *parsed;
    for (std::size_t i = 0; i < percents; ++i) {
        if (auto failed = charge_one()) return error(*failed);
        x /= 100.0;
    }
    return EvalValue::number(x);
}

EvalValue Members::clean() const {
    if (!count_in(1, 1)) return error(Kind::Value);
    auto t = text(0);
    if (!t) return error(t.error());
    std::string out;
    out.reserve(t->size());
    for (char c : *t)
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    return limited(std::move(out));
}

EvalValue Members::concatenate() const {
    if (!count_in(1, 255)) return error(Kind::Value);
    std::string out;
    for (std::size_t i = 0; i < args_.size(); ++i) {
        auto chunk = text(i);
        if (!chunk) return error(chunk.error());
        if (out.size() + chunk->size() > limit_) return error(text_bytes_error);
        out += *chunk;
    }
    return EvalValue::text(std::move(out));
}

EvalValue Members::dollar() const {
    if (!count_in(1, 2)) return error(Kind::Value);
    const EvalValue v = evaluate_scalar(context_, frame_, args_[0]).value;
    double x = 0;
    if (v.is_error()) return v;
    if (v.is_number())
        x = v.as_number();
    else if (v.is_logical())
        x = v.as_logical() ? 1 : 0;
    else if (v.is_text()) {
        auto parsed = runtime::read_number_text(v.as_text(), context_.text_reading());
        if (!parsed) return error(Kind::Value);
        x = *parsed;
    }
    std::int32_t d = 2;
    if (!argument_absent(args_, 1)) {
        auto n = number(1);
        if (!n) return error(n.error());
        d = saturating_i32(*n);
    }
    auto rendered = render_decimal_places(x, d, true);
    if (!rendered) return error(rendered.error());
    std::string text = "$" + rendered->magnitude;
    if (rendered->negative) text = "(" + text + ")";
    return limited(std::move(text));
}

// The byte ranges of the delimiter's occurrences, from the left, non-overlapping.
std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text,
                                                             std::string_view delimiter,
                                                             bool caseless) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (!caseless) {
        for (std::size_t at = text.find(delimiter); at != std::string_view::npos;
             at = text.find(delimiter, at + delimiter.size()))
            found.emplace_back(at, at + delimiter.size());
        return found;
    }
    std::vector<std::size_t> starts;
    for (std::size_t offset = 0; offset < text.size();) {
        starts.push_back(offset);
        auto decoded = u::decode_utf8(text, offset);
        offset += decoded ? decoded->length : 1;
    }
    starts.push_back(text.size());
    std::size_t k = 0;
    for (std::size_t offset = 0; offset < delimiter.size(); ++k) {
        auto decoded = u::decode_utf8(delimiter, offset);
        offset += decoded ? decoded->length : 1;
    }
    const std::string lowered = u::to_lower_final_sigma(delimiter);
    const std::size_t characters = starts.size() - 1;
    for (std::size_t i = 0; i + k <= characters;) {
        const std::size_t s = starts[i], e = starts[i + k];
        if (u::to_lower_final_sigma(text.substr(s, e - s)) == lowered) {
            found.emplace_back(s, e);
            i += k;
        } else {
            ++i;
        }
    }
    return found;
}

EvalValue Members::text_before_after(bool after) const {
    if (!count_in(2, 6)) return error(Kind::Value);
    auto t = text(0);
    if (!t) return error(t.error());
    auto delimiter = text(1);
    if (!delimiter) return error(delimiter.error());
    double instance = 1;
    if (args_.size() > 2) {
        auto n = number(2);
        if (!n) return error(n.error());
        instance = std::trunc(*n);
    }
    if (instance == 0 || std::isnan(instance)) return error(Kind::Value);
    bool caseless = false;
    if (args_.size() > 3) {
        auto mode = number(3);
        if (!mode) return error(mode.error());
        const double m = std::trunc(*mode);
        if (m != 0 && m != 1) return error(Kind::Value);
        caseless = m == 1;
    }
    bool match_end = false;
    if (args_.size() > 4) {
        auto flag = logical(4);
        if (!flag) return error(flag.error());
        match_end = *flag;
    }
    std::pair<std::size_t, std::size_t> chosen;
    if (delimiter->empty()) {
        chosen = instance > 0 ? std::pair<std::size_t, std::size_t>{0, 0}
                              : std::pair<std::size_t, std::size_t>{t->size(), t->size()};
    } else {
        auto found = occurrences(*t, *delimiter, caseless);
        if (match_end) {
            if (instance > 0)
                found.emplace_back(t->size(), t->size());
            else
                found.insert(found.begin(), {0, 0});
        }
        const double wanted = std::fabs(instance);
        if (wanted > static_cast<double>(found.size())) {
            if (args_.size() > 5) return evaluate_scalar(context_, frame_, args_[5]).value;
            return error(Kind::NA);
        }
        const auto n = static_cast<std::size_t>(wanted);
        chosen = instance > 0 ? found[n - 1] : found[found.size() - n];
    }
    std::string out = after ? t->substr(chosen.second) : t->substr(0, chosen.first);
    return limited(std::move(out));
}

EvalValue Members::value() const {
    if (!count_in(1, 1)) return error(Kind::Value);
    const EvalValue v = evaluate_scalar(context_, frame_, args_[0]).value;
    // An empty cell is 0, as in arithmetic.
    if (v.is_blank()) return EvalValue::number(0);
    auto t = runtime::coerce_to_text(v);
    if (!t) return error(t.error());
    auto parsed = runtime::read_number_text(*t, context_.text_reading());
    if (!parsed) return error(Kind::Value);
    return EvalValue::number(*parsed);
}

EvalValue Members::valuetotext() const {
    if (!count_in(1, 2)) return error(Kind::Value);
    bool strict = false;
    if (args_.size() > 1) {
        auto format = number(1);
        if (!format) return error(format.error());
        const double f = std::trunc(*format);
        if (f != 0 && f != 1) return error(Kind::Value);
        strict = f == 1;
    }
    auto rendered = value_to_text(evaluate_scalar(context_, frame_, args_[0]).value, strict);
    if (!rendered) return error(rendered.error());
    return limited(std::move(*rendered));
}

}  // namespace

std::optional<double> parse_plain_decimal(std::string_view text) noexcept {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.'))
        return std::nullopt;
    auto parsed = runtime::parse_number_text(text);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
}

EvalValue evaluate_text_additional_family(const EvaluationContext& context,
                                          const EvaluationFrame& frame, std::uint8_t index,
                                          std::span<const Expr> args) {
    const Members m(context, frame, args);
    switch (index) {
        case 0:
            return m.character(false);
        case 1:
            return m.code(false);
        case 2:
            return m.numbervalue();
        case 3:
            return m.clean();
        case 4:
            return m.concatenate();
        case 5:
            return m.dollar();
        case 6:
            return m.text_before_after(true);
        case 7:
            return m.text_before_after(false);
        case 8:
            return m.character(true);
        case 9:
            return m.code(true);
        case 10:
            return m.value();
        case 11:
            return m.valuetotext();
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
