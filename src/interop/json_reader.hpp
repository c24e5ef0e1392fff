#pragma once

// The token layer under the request decoders. The JSON syntax itself is read by the
// nlohmann SAX parser; this layer records its events as a flat token list, each token
// with the byte offset the parser had read up to when the event fired, so that the typed
// decoders can walk the text in order, hold a value as a token range, and name a line
// and column for every failure. A syntax error, or the nesting limit, ends the list and is
// kept as the stream's stop: a decoder that reaches the end of the list reports it, so a
// failure earlier in the text is still reported first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::interop::json {

// Containers nest at most this deep; opening one more fails with "recursion limit exceeded".
inline constexpr std::size_t MAX_NESTING = 127;

enum class TokenType : std::uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,
    String,
    Integer,   // a negative integer (in `integer`)
    Unsigned,  // a non-negative integer (in `unsigned_value`)
    Float,     // a number with a fraction or an exponent, or too large for 64 bits
    Boolean,
    Null,
};

struct Token {
    TokenType type = TokenType::Null;
    bool boolean = false;
    std::uint32_t text = 0;  // index into TokenStream::texts for Key and String
    std::size_t offset = 0;  // bytes read when the token was complete
    std::int64_t integer = 0;
    std::uint64_t unsigned_value = 0;
    double number = 0;
};

// A decoding failure: its message and the byte offset at which it surfaced.
struct ReadFailure {
    std::string message;
    std::size_t offset = 0;
};

struct TokenStream {
    std::string_view text;
    std::vector<Token> tokens;
    std::vector<std::string> texts;
    std::optional<ReadFailure> stop;  // why the list ends before the value is complete
    std::size_t value_end = 0;        // offset after the top-level value when it is complete
};

TokenStream tokenize(std::string_view text);

// The message, then " at line " L " column " C (both from 1) for the failure's offset.
std::string failure_text(std::string_view text, const ReadFailure& failure);

// The shortest text that reads back as the same double, with ".0" added when it holds
// neither a point nor an exponent.
void append_shortest_float(std::string& out, double value);

}  // namespace gridmint::interop::json
