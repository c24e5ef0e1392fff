#include "calculation/functions/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.hpp"
#include "calculation/functions/argument_collection.hpp"
#include "calculation/functions/evaluation.hpp"
#include "calculation/functions/family_arguments.hpp"
#include "calculation/functions/family_support.hpp"
#include "calculation/runtime/coercion.hpp"
#include "calculation/runtime/error_kind.hpp"

namespace gridmint::calculation::functions {

namespace {

using Kind = CalculationErrorKind;
namespace u = base::unicode;

constexpr std::uint64_t rept_byte_bound = 32768;

EvalValue text_bytes_error() {
    return error(resource_limit(CalculationLimitKind::TextBytes));
}

// A count or position after its sign check: toward zero, saturating.
std::uint64_t to_count(double value) {
    if (!(value > 0)) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    u::for_each_scalar(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// The byte offset of character `n` (the text's size when it has fewer characters).
std::size_t byte_offset_of(std::string_view text, std::uint64_t n) {
    std::size_t offset = 0;
    for (std::uint64_t i = 0; i < n && offset < text.size(); ++i) {
        auto decoded = u::decode_utf8(text, offset);
        offset += decoded ? decoded->length : 1;
    }
    return offset;
}

class Members {
public:
    Members(const EvaluationContext& context, const EvaluationFrame& frame,
            std::span<const Expr> args)
        : context_(context),
          frame_(frame),
          args_(args),
          limit_(context.options.limits.max_text_bytes) {}

    std::expected<std::string, Kind> text(std::size_t i) const {
        return evaluate_argument_as_text(context_, frame_, args_[i]);
    }
    std::expected<double, Kind> number(std::size_t i) const {
        return numeric_argument_value(context_, frame_, args_[i]);
    }

    EvalValue limited(std::string text) const {
        if (text.size() > limit_) return text_bytes_error();
        return EvalValue::text(std::move(text));
    }

    EvalValue join(bool textjoin) const;
    EvalValue exact() const;
    EvalValue find(bool case_sensitive) const;
    EvalValue left_right(bool left) const;
    EvalValue mid() const;
    EvalValue replace() const;
    EvalValue rept() const;
    EvalValue substitute() const;

private:
    const EvaluationContext& context_;
    const EvaluationFrame& frame_;
    std::span<const Expr> args_;
    std::uint64_t limit_;
};

EvalValue Members::join(bool textjoin) const {
    std::string delimiter;
    bool ignore_empty = false;
    std::size_t first = 0;
    if (textjoin) {
        if (args_.size() < 3 || args_.size() > 254) return error(Kind::Value);
        auto d = text(0);
        if (!d) return error(d.error());
        delimiter = std::move(*d);
        auto flag = runtime::coerce_to_logical(evaluate_scalar(context_, frame_, args_[1]).value);
        if (!flag) return error(flag.error());
        ignore_empty = *flag;
        first = 2;
    } else if (args_.empty() || args_.size() > 253) {
        return error(Kind::Value);
    }
    auto values = collect_argument_values(context_, frame_, args_.subspan(first),
                                          SheetSpanPolicy::SpanUnsupported);
    if (!values) return error(values.error());
    std::string out;
    bool appended = false;
    for (const CollectedValue& v : *values) {
        auto piece = runtime::coerce_to_text(v.value);
        if (!piece) return error(piece.error());
        if (ignore_empty && piece->empty()) continue;
        const std::uint64_t separator = appended ? delimiter.size() : 0;
        if (out.size() + separator + piece->size() > limit_) return text_bytes_error();
        if (appended) out += delimiter;
        out += *piece;
        appended = true;
    }
    return EvalValue::text(std::move(out));
}

EvalValue Members::exact() const {
    auto a = text(0);
    auto b = text(1);
    if (!a) return error(a.error());
    if (!b) return error(b.error());
    return EvalValue::logical(*a == *b);
}

EvalValue Members::find(bool case_sensitive) const {
    if (args_.size() < 2 || args_.size() > 3) return error(Kind::Value);
    auto needle_text = text(0);
    if (!needle_text) return error(needle_text.error());
    auto haystack_text = text(1);
    if (!haystack_text) return error(haystack_text.error());
    if (std::max(needle_text->size(), haystack_text->size()) > limit_) return text_bytes_error();
    std::uint64_t start = 0;
    if (args_.size() == 3) {
        auto s = number(2);
        if (!s) return error(s.error());
        if (!(*s >= 1)) return error(Kind::Value);
        start = to_count(*s) - 1;
    }
    const SearchSequence needle = search_char_sequence(*needle_text, case_sensitive);
    const SearchSequence haystack = search_char_sequence(*haystack_text, case_sensitive);
    if (character_count(*haystack_text) < start) return error(Kind::Value);
    if (needle.characters.empty()) return EvalValue::number(static_cast<double>(start) + 1);
    auto from = std::lower_bound(haystack.sources.begin(), haystack.sources.end(), start);
    if (!case_sensitive && criteria::is_wildcard_pattern(*needle_text)) {
        // SEARCH reads "*", "?" and "~" as criteria do; FIND compares them as characters.
        auto matching = matching_context(context_, frame_);
        auto found = criteria::find_pattern(
            matching, criteria::compile_pattern(*needle_text),
            std::u32string_view(haystack.characters.data(), haystack.characters.size()),
            static_cast<std::size_t>(from - haystack.sources.begin()));
        if (!found) return error(found.error());
        if (!*found) return error(Kind::Value);
        const std::size_t at =
            **found < haystack.sources.size() ? haystack.sources[**found] : start;
        return EvalValue::number(static_cast<double>(at) + 1);
    }
    const std::size_t n = needle.characters.size(), h = haystack.characters.size();
    for (std::size_t q = static_cast<std::size_t>(from - haystack.sources.begin()); q + n <= h;
         ++q) {
        if (std::equal(needle.characters.begin(), needle.characters.end(),
                       haystack.characters.begin() + q))
            return EvalValue::number(static_cast<double>(haystack.sources[q]) + 1);
    }
    return error(Kind::Value);
}

EvalValue Members::left_right(bool left) const {
    auto t = text(0);
    if (!t) return error(t.error());
    std::uint64_t n = 1;
    if (args_.size() > 1) {
        auto count = number(1);
        if (!count) return error(count.error());
        if (*count < 0) return error(Kind::Value);
        n = to_count(*count);
    }
    if (left) return limited(t->substr(0, byte_offset_of(*t, n)));
    const std::uint64_t length = character_count(*t);
    return limited(t->substr(byte_offset_of(*t, length > n ? length - n : 0)));
}

EvalValue Members::mid() const {
    auto t = text(0);
    if (!t) return error(t.error());
    auto start = number(1);
    if (!start) return error(start.error());
    if (*start < 1) return error(Kind::Value);
    auto count = number(2);
    if (!count) return error(count.error());
    if (*count < 0) return error(Kind::Value);
    const std::size_t begin = byte_offset_of(*t, to_count(*start) - 1);
    const std::string_view rest = std::string_view(*t).substr(begin);
    return limited(std::string(rest.substr(0, byte_offset_of(rest, to_count(*count)))));
}

EvalValue Members::replace() const {
    auto old_text = text(0);
    if (!old_text) return error(old_text.error());
    auto start = number(1);
    if (!start) return error(start.error());
    if (*start < 1) return error(Kind::Value);
    auto count = number(2);
    if (!count) return error(count.error());
    if (*count < 0) return error(Kind::Value);
    auto new_text = text(3);
    if (!new_text) return error(new_text.error());
    const std::uint64_t c = character_count(*old_text);
    // A start past the end appends new_text.
    const std::uint64_t s = std::min(c, to_count(*start) - 1);
    const std::uint64_t end = std::min(c, saturating_add(s, to_count(*count)));
    const std::size_t from = byte_offset_of(*old_text, s), to = byte_offset_of(*old_text, end);
    if (old_text->size() - (to - from) + new_text->size() > limit_) return text_bytes_error();
    old_text->replace(from, to - from, *new_text);
    return EvalValue::text(std::move(*old_text));
}

EvalValue Members::rept() const {
    auto t = text(0);
    if (!t) return error(t.error());
    auto times = number(1);
    if (!times) return error(times.error());
    if (*times < 0) return error(Kind::Value);
    const std::uint64_t n = to_count(*times);
    if (n != 0 && t->size() > (rept_byte_bound - 1) / n) return error(Kind::Value);
    const std::uint64_t bytes = t->size() * n;
    if (bytes > limit_) return text_bytes_error();
    std::string out;
    out.reserve(bytes);
    for (std::uint64_t i = 0; i < n && !t->empty(); ++i) out += *t;
    return EvalValue::text(std::move(out));
}

EvalValue Members::substitute() const {
    if (args_.size() < 3 || args_.size() > 4) return error(Kind::Value);
    auto t = text(0);
    if (!t) return error(t.error());
    auto old_text = text(1);
    if (!old_text) return error(old_text.error());
    auto new_text = text(2);
    if (!new_text) return error(new_text.error());
    if (old_text->empty()) return limited(std::move(*t));
    if (args_.size() == 4) {
        auto instance = number(3);
        if (!instance) return error(instance.error());
        if (*instance < 1) return error(Kind::Value);
        const std::uint64_t k = to_count(*instance);
        std::uint64_t seen = 0;
        for (std::size_t at = t->find(*old_text); at != std::string::npos;
             at = t->find(*old_text, at + old_text->size())) {
            if (++seen < k) continue;
            if (t->size() - old_text->size() + new_text->size() > limit_) return text_bytes_error();
            t->replace(at, old_text->size(), *new_text);
            return EvalValue::text(std::move(*t));
        }
        return limited(std::move(*t));
    }
    std::uint64_t count = 0;
    for (std::size_t at = t->find(*old_text); at != std::string::npos;
         at = t->find(*old_text, at + old_text->size()))
        ++count;
    // text - count * old + count * new; an overflow counts as too long.
    const std::uint64_t kept = t->size() - count * old_text->size();
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - kept;
    if (new_text->size() != 0 && count > room / new_text->size()) return text_bytes_error();
    if (kept + count * new_text->size() > limit_) return text_bytes_error();
    std::string out;
    out.reserve(kept + count * new_text->size());
    std::size_t from = 0;
    for (std::size_t at = t->find(*old_text); at != std::string::npos;
         at = t->find(*old_text, from)) {
        out.append(*t, from, at - from);
        out += *new_text;
        from = at + old_text->size();
    }
    out.append(*t, from, std::string::npos);
    return EvalValue::text(std::move(out));
}

std::string trim_spaces(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && text[at] == ' ') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] != ' ') ++end;
        if (end > at) {
            if (!out.empty()) out += ' ';
            out.append(text.substr(at, end - at));
        }
        at = end;
    }
    return out;
}

}  // namespace

SearchSequence search_char_sequence(std::string_view text, bool case_sensitive) {
    SearchSequence sequence;
    sequence.characters.reserve(text.size());
    sequence.sources.reserve(text.size());
    std::size_t index = 0;
    std::string lowered;
    u::for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
        if (case_sensitive) {
            sequence.characters.push_back(c);
            sequence.sources.push_back(index);
        } else {
            lowered.clear();
            u::append_lower(lowered, c);
            u::for_each_scalar(lowered, [&](char32_t part, std::size_t, std::size_t) {
                sequence.characters.push_back(part);
                sequence.sources.push_back(index);
            });
        }
        ++index;
    });
    return sequence;
}

std::string proper_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool word_start = true;
    u::for_each_scalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        if (u::is_alphabetic(c) || u::is_numeric(c)) {
            if (word_start)
                u::append_upper(out, c);
            else
                u::append_lower(out, c);
            word_start = false;
        } else {
            out.append(text.substr(offset, length));
            word_start = true;
        }
    });
    return out;
}

std::expected<std::string, Kind> value_to_text(const EvalValue& value, bool strict) {
    if (value.is_error()) {
        const Kind kind = value.as_error();
        if (is_resource_limit(kind) || kind == Kind::Unsupported) return std::unexpected(kind);
        return std::string(error_literal(kind));
    }
    if (strict && value.is_text()) {
        std::string out = "\"";
        for (char c : value.as_text()) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        return out;
    }
    return runtime::coerce_to_text(value);
}

EvalValue evaluate_text_family(const EvaluationContext& context, const EvaluationFrame& frame,
                               std::uint8_t index, std::span<const Expr> args) {
    const Members m(context, frame, args);
    auto exactly = [&](std::size_t low, std::size_t high) {
        return args.size() >= low && args.size() <= high;
    };
    switch (index) {
        case 0:
            return m.join(false);
        case 1:
            return exactly(2, 2) ? m.exact() : error(Kind::Value);
        case 2:
            return m.find(true);
        case 3:
            return exactly(1, 2) ? m.left_right(true) : error(Kind::Value);
        case 4: {
            if (!exactly(1, 1)) return error(Kind::Value);
            auto t = m.text(0);
            if (!t) return error(t.error());
            return EvalValue::number(static_cast<double>(character_count(*t)));
        }
        case 5:
            return exactly(3, 3) ? m.mid() : error(Kind::Value);
        case 6: {
            if (!exactly(1, 1)) return error(Kind::Value);
            auto t = m.text(0);
            if (!t) return error(t.error());
            return m.limited(proper_case(*t));
        }
        case 7:
            return exactly(4, 4) ? m.replace() : error(Kind::Value);
        case 8:
            return exactly(2, 2) ? m.rept() : error(Kind::Value);
        case 9:
            return exactly(1, 2) ? m.left_right(false) : error(Kind::Value);
        case 10:
            return m.find(false);
        case 11:
            return m.substitute();
        case 12:
            return m.join(true);
        case 13: {
            if (!exactly(1, 1)) return error(Kind::Value);
            auto t = m.text(0);
            if (!t) return error(t.error());
            return m.limited(trim_spaces(*t));
        }
        case 14: {
            if (!exactly(1, 1)) return error(Kind::Value);
            auto t = m.text(0);
            if (!t) return error(t.error());
            return m.limited(u::to_upper(*t));
        }
        default:
            return error(Kind::Unsupported);
    }
}

}  // namespace gridmint::calculation::functions
