/*
 * Turns JSON text into a flat token list, and turns byte offsets and doubles back into text.
 * tokenize ties a counting iterator and a SAX handler to the same local offset: the iterator
 * updates it as the parser reads, and the handler copies it into each token as events arrive. A
 * handler method that returns false makes the parser give up, which leaves the tokens recorded so
 * far and the reason in the stream. failure_text can then map the reason's offset to a place in
 * the same text.
 */
#include "interop/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

namespace gridmint::interop::json {

namespace {

// A character iterator that records how far the parser has read. The SAX events carry no
// position of their own; the furthest byte read when an event fires is the token's end
// (for a number, one byte of look-ahead further).
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    const char* base = nullptr;
    std::size_t* furthest = nullptr;

    reference operator*() const { return *at; }
    // Copies share one pointer, so the handler sees the progress whichever copy the parser holds.
    // The offset is assigned, not kept as a maximum, so it relies on a single copy moving forward.
    CountingIterator& operator++() {
        ++at;
        *furthest = static_cast<std::size_t>(at - base);
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
        return a.at == b.at;
    }
};

// The parser's message without its "[json.exception...] parse error at line L, column C: "
// prefix; the position is added again in this module's own form.
std::string parser_message(const std::string& what) {
    auto column = what.find("column ");
    if (column != std::string::npos) {
        auto colon = what.find(": ", column);
        if (colon != std::string::npos) return what.substr(colon + 2);
    }
    auto bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

class Recorder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    Recorder(TokenStream& stream, const std::size_t& furthest)
        : stream_(stream), furthest_(furthest) {}

    bool null() { return push(TokenType::Null); }
    bool boolean(bool value) {
        push(TokenType::Boolean);
        stream_.tokens.back().boolean = value;
        return true;
    }
    bool number_integer(number_integer_t value) {
        // A "-0" in the text arrives here as integer 0 and becomes Unsigned, which keeps Integer
        // for values below zero.
        if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
        push(TokenType::Integer);
        stream_.tokens.back().integer = value;
        return true;
    }
    bool number_unsigned(number_unsigned_t value) {
        push(TokenType::Unsigned);
        stream_.tokens.back().unsigned_value = value;
        return true;
    }
    bool number_float(number_float_t value, const string_t&) {
        if (!std::isfinite(value)) return fail("number out of range");
        push(TokenType::Float);
        stream_.tokens.back().number = value;
        return true;
    }
    bool string(string_t& value) { return push_text(TokenType::String, value); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }
    bool key(string_t& value) { return push_text(TokenType::Key, value); }
    bool start_object(std::size_t) { return open(TokenType::BeginObject); }
    bool end_object() { return close(TokenType::EndObject); }
    bool start_array(std::size_t) { return open(TokenType::BeginArray); }
    bool end_array() { return close(TokenType::EndArray); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& error) {
        std::string message = parser_message(error.what());
        // The text ending where a value or the rest of a container should follow.
        if (message.find("unexpected end of input") != std::string::npos)
            message = "EOF while parsing a value";
        // The offset is the one the parser reports, while fail() uses the shared read offset.
        stream_.stop = ReadFailure{std::move(message), position};
        return false;
    }

private:
    bool push(TokenType type) {
        Token token;
        token.type = type;
        token.offset = furthest_;
        stream_.tokens.push_back(token);
        return true;
    }
    bool push_text(TokenType type, string_t& value) {
        push(type);
        // The index is taken before the string is appended: with two texts stored, the token gets
        // 2, the slot filled next.
        stream_.tokens.back().text = static_cast<std::uint32_t>(stream_.texts.size());
        stream_.texts.push_back(std::move(value));
        return true;
    }
    bool open(TokenType type) {
        // The depth grows before the test, so 127 open containers pass and the 128th fails without
        // leaving a token.
        if (++depth_ > MAX_NESTING) return fail("recursion limit exceeded");
        return push(type);
    }
    bool close(TokenType type) {
        --depth_;
        return push(type);
    }
    bool fail(const char* message) {
        stream_.stop = ReadFailure{message, furthest_};
        return false;
    }

    TokenStream& stream_;
    const std::size_t& furthest_;
    std::size_t depth_ = 0;
};

}  // namespace

TokenStream tokenize(std::string_view text) {
    TokenStream stream;
    // The stream keeps a view, not a copy, so the caller's text must outlive it.
    stream.text = text;
    std::size_t furthest = 0;
    Recorder recorder(stream, furthest);
    CountingIterator first{text.data(), text.data(), &furthest};
    CountingIterator last{text.data() + text.size(), text.data(), &furthest};
    // Not strict: the parser stops after the first value, and the decoders judge what
    // follows it ("trailing characters") only once the value has decoded.
    bool complete =
        nlohmann::json::sax_parse(first, last, &recorder, nlohmann::json::input_format_t::json,
                                  /*strict=*/false);
    if (complete) {
        stream.value_end = furthest;
    } else if (!stream.stop) {
        // A reason already stored by the handler stays; this default gives an incomplete parse a
        // stop in the remaining case.
        stream.stop = ReadFailure{"EOF while parsing a value", furthest};
    }
    return stream;
}

std::string failure_text(std::string_view text, const ReadFailure& failure) {
    // Clamping keeps the scan below inside the text.
    std::size_t offset = std::min(failure.offset, text.size());
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::string out = failure.message;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(offset - line_start);
    return out;
}

void append_shortest_float(std::string& out, double value) {
    char buffer[32];
    // The value must be finite, because "inf" has neither a point nor an "e" and would become
    // "inf.0". 1e30 gives "1e+30" and stays as it is.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view digits(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace gridmint::interop::json
