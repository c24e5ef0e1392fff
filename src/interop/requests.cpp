/*
 * Turns JSON request text into edit batches, target calculation requests or preview cursors, or
 * into a failure text. The whole text is tokenised first; a Reader then walks the tokens while
 * nested decoders each consume one value at its cursor. Changes and cell values are tagged unions
 * whose other entries are held until the tag is known, while calculation records and the cursor
 * are driven by constant record shapes. A failure travels up as a message with an offset, and
 * decode_text renders it against the text. Readers, token pointers and string views all refer to
 * one TokenStream, which must outlive them unchanged.
 */
#include "interop/requests.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "base/propagate.hpp"
#include "interop/edit_shapes.hpp"
#include "interop/json_reader.hpp"

namespace gridmint::interop {

namespace {

using json::ReadFailure;
using json::Token;
using json::TokenStream;
using json::TokenType;

// A decoded value, or the message and offset of a failure. Offsets stay raw while decoders call
// each other and are rendered into text at the very end, in decode_text.
template <class T>
using Decoded = std::expected<T, ReadFailure>;

// Returns an unexpected instead of a Decoded, so the same call converts to the result type of any
// decoder, whatever its T.
std::unexpected<ReadFailure> fail(std::string message, std::size_t offset) {
    return std::unexpected(ReadFailure{std::move(message), offset});
}

// A whole JSON value held as the token indices [begin, end).
struct Range {
    // Absolute indices into the stream's tokens. A range made by skip_value holds at least one
    // token, so end - 1 is a valid index of its last one.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Walks the tokens in text order. Over the whole stream, reading past the last token
// reports why the stream stopped (a syntax error or the nesting limit); over a held value
// that cannot happen, since a held range is always a complete value.
class Reader {
public:
    explicit Reader(const TokenStream& stream)
        : stream_(stream), at_(0), end_(stream.tokens.size()) {}
    // Confines a reader to one held value. The range has to come from skip_value on the same
    // stream, and several readers may walk one range independently, each with its own cursor.
    Reader(const TokenStream& stream, Range range)
        : stream_(stream), at_(range.begin), end_(range.end), held_(true) {}

    // Shows the token at the cursor without consuming it. The pointer refers into the stream's
    // token vector, so it stays usable after the cursor moves on; decoders rely on that when they
    // keep a key or an opening bracket for a later message.
    Decoded<const Token*> peek() const {
        if (at_ < end_) return &stream_.tokens[at_];
        // Running off a complete value is a mistake in a decoder, not in the request, so it throws
        // instead of becoming a ReadFailure.
        if (held_ || !stream_.stop)
            throw std::logic_error("request decoder read past a complete value");
        // A syntax error surfaces when the walk reaches the place where tokenising stopped. A
        // wrong type or unknown field earlier in the text is therefore reported ahead of it.
        return std::unexpected(*stream_.stop);
    }
    // The cursor moves on success alone, so repeating a failed read gives the same failure.
    Decoded<const Token*> next() {
        auto token = peek();
        if (token) ++at_;
        return token;
    }
    // Consumes the value at the cursor and returns its range.
    Decoded<Range> skip_value() {
        // The cursor must stand at the start of a value; a closing bracket here would wrap the
        // unsigned depth below zero. For `[1,[2]]` the depth runs 1, 1, 2, 2, 1, 0 over six
        // tokens, giving begin to begin + 6. A scalar leaves the depth at 0 and ends the loop
        // after one token.
        std::size_t begin = at_;
        std::size_t depth = 0;
        do {
            GRIDMINT_TRY_BIND(token, next());
            switch ((*token)->type) {
                case TokenType::BeginObject:
                case TokenType::BeginArray:
                    ++depth;
                    break;
                case TokenType::EndObject:
                case TokenType::EndArray:
                    --depth;
                    break;
                default:
                    break;
            }
        } while (depth > 0);
        return Range{begin, at_};
    }

    // The token must be one that carries text, such as a string or a key. The result refers to the
    // stream's storage and is not a copy.
    const std::string& text(const Token& token) const { return stream_.texts[token.text]; }
    const TokenStream& stream() const { return stream_; }
    // Looks up a token by its absolute index, without a bounds check and without moving the
    // cursor. It serves to judge a value that skip_value has already passed.
    const Token& token_at(std::size_t index) const { return stream_.tokens[index]; }

private:
    const TokenStream& stream_;
    std::size_t at_;
    std::size_t end_;
    // Makes peek throw at the end of a held value even if the stream has a stop, because that stop
    // concerns text beyond the value.
    bool held_ = false;
};

// Debug form of a string in a message: quoted, with quote, backslash and control
// characters escaped.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The cast matters where char is signed: a UTF-8 byte of 0x80 or above would
                // compare as negative and be escaped. With it, such bytes pass through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10)
                        out += hex[static_cast<unsigned char>(c) >> 4];
                    out += hex[static_cast<unsigned char>(c) & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The description of a value found where another was expected.
std::string describe(const Reader& reader, const Token& token) {
    std::string out;
    switch (token.type) {
        case TokenType::Null:
            return "null";
        case TokenType::Boolean:
            return token.boolean ? "boolean `true`" : "boolean `false`";
        case TokenType::Unsigned:
            return "integer `" + std::to_string(token.unsigned_value) + "`";
        case TokenType::Integer:
            return "integer `" + std::to_string(token.integer) + "`";
        case TokenType::Float:
            out = "floating point `";
            json::append_shortest_float(out, token.number);
            out += '`';
            return out;
        case TokenType::String:
            out = "string ";
            append_quoted(out, reader.text(token));
            return out;
        case TokenType::BeginArray:
            return "sequence";
        case TokenType::BeginObject:
            return "map";
        // Keys and closing brackets land here. A decoder must rule them out before asking for a
        // description, or the request ends in an exception instead of a failure text.
        default:
            throw std::logic_error("request decoder described a token that is not a value");
    }
}

// Builds the message for a value of the wrong kind and places it at that value's token. A boolean
// where a u32 belongs gives "invalid type: boolean `true`, expected u32".
std::unexpected<ReadFailure> invalid_type(const Reader& reader, const Token& token,
                                          std::string_view expected) {
    std::string message = "invalid type: " + describe(reader, token) + ", expected ";
    message += expected;
    return fail(std::move(message), token.offset);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string list_text(const Names& names) {
    std::string out;
    std::size_t count = std::size(names);
    // The total count decides the joining: two names take " or ", three or more take this prefix
    // and commas with no final "or". An empty list gives an empty string.
    if (count >= 3) out = "one of ";
    std::size_t index = 0;
    for (std::string_view name : names) {
        if (index > 0) out += count == 2 ? " or " : ", ";
        out += '`';
        out += name;
        out += '`';
        ++index;
    }
    return out;
}

std::string elements(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

// An unsigned integer field: integers written without fraction or exponent only.
Decoded<std::uint64_t> decode_unsigned(const Reader& reader, const Token& token, std::uint64_t max,
                                       std::string_view what) {
    // The reader serves only to describe the token; the cursor does not move, so callers step past
    // the token themselves. With a max of UINT32_MAX, 4294967295 passes and 4294967296 is reported
    // as an invalid value, not as an invalid type.
    switch (token.type) {
        case TokenType::Unsigned:
            if (token.unsigned_value <= max) return token.unsigned_value;
            return fail("invalid value: integer `" + std::to_string(token.unsigned_value) +
                            "`, expected " + std::string(what),
                        token.offset);
        // An Integer token is refused whatever its value, since only Unsigned tokens are compared
        // with max.
        case TokenType::Integer:
            return fail("invalid value: integer `" + std::to_string(token.integer) +
                            "`, expected " + std::string(what),
                        token.offset);
        // Floats end here as well, so a number with a fraction or exponent is an invalid type even
        // when its value is whole.
        default:
            return invalid_type(reader, token, what);
    }
}

// Accepts all three numeric token types, for fields stored as a double. Large integers can lose
// precision: with IEEE doubles rounding to nearest, 9007199254740993 becomes 9007199254740992. The
// empty result means the token is not a number, and callers turn it into their own failure.
std::optional<double> number_of(const Token& token) {
    switch (token.type) {
        case TokenType::Unsigned:
            return static_cast<double>(token.unsigned_value);
        case TokenType::Integer:
            return static_cast<double>(token.integer);
        case TokenType::Float:
            return token.number;
        default:
            return std::nullopt;
    }
}

// A list: a JSON array whose elements are decoded in order.
template <class Item, class DecodeItem>
Decoded<std::vector<Item>> decode_list(Reader& reader, DecodeItem&& decode_item) {
    GRIDMINT_TRY_BIND(open, reader.next());
    if ((*open)->type != TokenType::BeginArray) return invalid_type(reader, **open, "a sequence");
    std::vector<Item> items;
    while (true) {
        // Peeking leaves the first token of an item in place for decode_item, which must consume
        // exactly one value. If it took less or more, the next turn would start in the middle of
        // something else.
        GRIDMINT_TRY_BIND(token, reader.peek());
        if ((*token)->type == TokenType::EndArray) {
            // The result can be ignored, because peek has just shown that this token exists.
            reader.next();
            return items;
        }
        // A failing item ends the list at once, and the items gathered so far are dropped.
        GRIDMINT_TRY_BIND(item, decode_item(reader));
        items.push_back(std::move(*item));
    }
}

// ---------------------------------------------------------------------------------------
// Tagged unions of the edit contract

using edit_shapes::build_table_change;
using edit_shapes::build_workbook_change;
using edit_shapes::cell_value_field;
using edit_shapes::cell_value_union;
using edit_shapes::FieldType;
using edit_shapes::FieldValue;
using edit_shapes::is_optional;
using edit_shapes::MAX_VARIANT_FIELDS;
using edit_shapes::table_change_union;
using edit_shapes::TaggedValue;
using edit_shapes::UnionShape;
using edit_shapes::VariantShape;
using edit_shapes::workbook_change_union;

// Declared ahead because the two decoders call each other: a CellValue field of a change is a
// tagged union in its own right.
Decoded<TaggedValue> decode_tagged(Reader& reader, const UnionShape& shape, bool integer_tags);

std::string field_names(const VariantShape& variant) {
    std::vector<std::string_view> names;
    for (const auto& field : variant.fields) names.push_back(field.name);
    return list_text(names);
}

// One field value of a held entry or element, by the field's type.
Decoded<FieldValue> decode_field(Reader& reader, FieldType type) {
    // Peeks so that a CellValue field can pass its opening bracket on to decode_tagged. The scalar
    // cases step past the token themselves once it has been accepted.
    GRIDMINT_TRY_BIND(peeked, reader.peek());
    const Token& token = **peeked;
    // Handling null first lets the plain and optional types share their cases below. A null in a
    // field that is not optional falls through and is reported as an invalid type.
    if (is_optional(type) && token.type == TokenType::Null) {
        reader.next();
        return FieldValue{};
    }
    switch (type) {
        case FieldType::Text:
        case FieldType::OptionalText:
            if (token.type != TokenType::String) return invalid_type(reader, token, "a string");
            reader.next();
            // This is a view into the stream's texts, so the field value must not be used after
            // the TokenStream in decode_text has gone.
            return FieldValue{std::string_view(reader.text(token))};
        case FieldType::U32:
        case FieldType::OptionalU32: {
            GRIDMINT_TRY_BIND(value, decode_unsigned(reader, token, UINT32_MAX, "u32"));
            reader.next();
            // The cast cannot truncate, as decode_unsigned has already capped the value at
            // UINT32_MAX.
            return FieldValue{static_cast<std::uint32_t>(*value)};
        }
        case FieldType::Bool:
        case FieldType::OptionalBool:
            if (token.type != TokenType::Boolean) return invalid_type(reader, token, "a boolean");
            reader.next();
            return FieldValue{token.boolean};
        case FieldType::F64: {
            auto number = number_of(token);
            if (!number) return invalid_type(reader, token, "f64");
            reader.next();
            return FieldValue{*number};
        }
        case FieldType::CellValue: {
            if (token.type != TokenType::BeginObject && token.type != TokenType::BeginArray)
                return invalid_type(reader, token, "internally tagged enum WritableCellValueDto");
            // Cell values take numeric tags even inside a version 1 change, whose own kind has to
            // be a word.
            GRIDMINT_TRY_BIND(tagged,
                              decode_tagged(reader, cell_value_union, /*integer_tags=*/true));
            return FieldValue{cell_value_field(*tagged)};
        }
    }
    // Each case above returns, so only a FieldType that the switch does not list gets this far.
    throw std::logic_error("unknown request field type");
}

// Turns the tag's token into an index into shape.variants. A string must equal a variant's word
// exactly, case included. With integer_tags an unsigned number is the index itself, so reordering
// a shape's variants changes the meaning of numeric tags.
Decoded<std::size_t> decode_tag(const Reader& reader, const Token& token, const UnionShape& shape,
                                bool integer_tags) {
    if (token.type == TokenType::String) {
        const std::string& word = reader.text(token);
        for (std::size_t i = 0; i < shape.variants.size(); ++i)
            if (shape.variants[i].word == word) return i;
        std::vector<std::string_view> words;
        for (const auto& variant : shape.variants) words.push_back(variant.word);
        return fail("unknown variant `" + word + "`, expected " + list_text(words), token.offset);
    }
    if (integer_tags && token.type == TokenType::Unsigned) {
        // With 4 variants, 0 to 3 are taken and 4 fails with "expected variant index 0 <= i < 4".
        if (token.unsigned_value < shape.variants.size())
            return static_cast<std::size_t>(token.unsigned_value);
        return fail("invalid value: integer `" + std::to_string(token.unsigned_value) +
                        "`, expected variant index 0 <= i < " +
                        std::to_string(shape.variants.size()),
                    token.offset);
    }
    // A number also ends here when integer_tags is false, reported as a wrong type and not as an
    // unknown variant.
    return invalid_type(reader, token, "variant identifier");
}

// An entry set aside until the variant is known. The key points into the stream's tokens, and the
// value is decoded later through a Reader of its own.
struct HeldEntry {
    const Token* key = nullptr;  // none in the array form
    Range value;
};

// Fills the variant's fields by name. Entries are taken in text order, so the first bad one is
// reported; absent fields are looked for once all entries have passed, in declared order, and are
// reported at the closing brace.
Decoded<TaggedValue> match_object(Reader& reader, const UnionShape& shape,
                                  std::size_t variant_index, const std::vector<HeldEntry>& held,
                                  const Token& closing) {
    const VariantShape& variant = shape.variants[variant_index];
    TaggedValue out;
    out.variant = variant_index;
    // Indexed by field position, so a variant must not have more than MAX_VARIANT_FIELDS fields.
    std::array<bool, MAX_VARIANT_FIELDS> seen{};
    for (const auto& entry : held) {
        const std::string& key = reader.text(*entry.key);
        std::size_t index = 0;
        while (index < variant.fields.size() && variant.fields[index].name != key) ++index;
        if (index == variant.fields.size()) {
            // This comes before the duplicate check and the decoding, so in such a variant an
            // unknown key may repeat and its value is not checked for type.
            if (variant.ignores_other_keys) continue;
            return fail("unknown field `" + key + "`, expected " + field_names(variant),
                        entry.key->offset);
        }
        if (seen[index]) return fail("duplicate field `" + key + "`", entry.key->offset);
        seen[index] = true;
        // The range covers one whole value and decode_field consumes one, so nothing is left over
        // to check afterwards.
        Reader value(reader.stream(), entry.value);
        GRIDMINT_TRY_BIND(decoded, decode_field(value, variant.fields[index].type));
        out.fields[index] = std::move(*decoded);
    }
    // An absent optional field is no error; its slot keeps the state it had when `out` was
    // created.
    for (std::size_t i = 0; i < variant.fields.size(); ++i)
        if (!seen[i] && !is_optional(variant.fields[i].type))
            return fail("missing field `" + std::string(variant.fields[i].name) + "`",
                        closing.offset);
    return out;
}

// Fills the fields by position: held element i is field i, the tag having been taken out already.
// Unlike the object form, each field has to be given, optional ones as null, and
// ignores_other_keys plays no part.
Decoded<TaggedValue> match_array(Reader& reader, const UnionShape& shape, std::size_t variant_index,
                                 const std::vector<HeldEntry>& held, const Token& closing) {
    const VariantShape& variant = shape.variants[variant_index];
    TaggedValue out;
    out.variant = variant_index;
    const std::size_t fields = variant.fields.size();
    const std::size_t given = held.size();
    // Elements that have a field are decoded before the length is judged, so a wrong type in
    // element 0 is reported ahead of a wrong count.
    for (std::size_t i = 0; i < given && i < fields; ++i) {
        Reader value(reader.stream(), held[i].value);
        GRIDMINT_TRY_BIND(decoded, decode_field(value, variant.fields[i].type));
        out.fields[i] = std::move(*decoded);
    }
    // The counts leave out the tag. For a variant of 3 fields, 2 held elements give "invalid
    // length 2" with "3 elements" expected, and 4 give "invalid length 4, expected 3 elements in
    // sequence".
    if (given < fields)
        return fail("invalid length " + std::to_string(given) + ", expected struct variant " +
                        std::string(shape.name) + "::" + std::string(variant.name) + " with " +
                        elements(fields),
                    closing.offset);
    if (given > fields)
        return fail("invalid length " + std::to_string(given) + ", expected " + elements(fields) +
                        " in sequence",
                    closing.offset);
    return out;
}

// A change or cell value: the tag under "kind" (object form) or first (array form) is
// judged when it is read; every other entry is held, unread, until the tag is known.
Decoded<TaggedValue> decode_tagged(Reader& reader, const UnionShape& shape, bool integer_tags) {
    // Fields are decoded only when the closing bracket is reached, so a bad tag is reported ahead
    // of a bad field written before it. A syntax error inside an entry still surfaces at once,
    // from skip_value.
    GRIDMINT_TRY_BIND(open, reader.next());
    const Token& first = **open;
    std::optional<std::size_t> tag;
    std::vector<HeldEntry> held;
    if (first.type == TokenType::BeginObject) {
        while (true) {
            GRIDMINT_TRY_BIND(token, reader.next());
            if ((*token)->type == TokenType::EndObject) {
                if (!tag) return fail("missing field `kind`", (*token)->offset);
                return match_object(reader, shape, *tag, held, **token);
            }
            // Apart from the closing brace, the token read here is a key, because skip_value has
            // consumed the previous member's value whole.
            const Token& key = **token;
            GRIDMINT_TRY_BIND(value, reader.skip_value());
            if (reader.text(key) == "kind") {
                // A second `kind` is refused at its key, without its value being judged.
                if (tag) return fail("duplicate field `kind`", key.offset);
                // The value has been skipped already, so its first token is fetched by index. If
                // the tag is an object or array, that is its opening bracket, and decode_tag
                // reports a map or a sequence.
                GRIDMINT_TRY_BIND(
                    found, decode_tag(reader, reader.token_at(value->begin), shape, integer_tags));
                tag = *found;
            } else {
                held.push_back({&key, *value});
            }
        }
    }
    if (first.type == TokenType::BeginArray) {
        while (true) {
            GRIDMINT_TRY_BIND(token, reader.peek());
            if ((*token)->type == TokenType::EndArray) {
                reader.next();
                if (!tag) return fail("missing field `kind`", (*token)->offset);
                return match_array(reader, shape, *tag, held, **token);
            }
            GRIDMINT_TRY_BIND(value, reader.skip_value());
            // The first element is the tag and the later ones are fields, held in order. An empty
            // array leaves the tag unset and fails above as a missing `kind`.
            if (!tag) {
                GRIDMINT_TRY_BIND(
                    found, decode_tag(reader, reader.token_at(value->begin), shape, integer_tags));
                tag = *found;
            } else {
                held.push_back({nullptr, *value});
            }
        }
    }
    return invalid_type(reader, first, "internally tagged enum " + std::string(shape.name));
}

// A version 1 change has to name its kind by word; a numeric kind is an invalid type at this
// level.
Decoded<WorkbookChangeDto> decode_change_v1(Reader& reader) {
    GRIDMINT_TRY_BIND(tagged, decode_tagged(reader, workbook_change_union, /*integer_tags=*/false));
    return build_workbook_change(*tagged);
}

// A version 2 item is read whole first, then tried as a workbook change and then as a
// table change; when neither fits, the messages of both attempts are dropped.
Decoded<WorkbookChangeV2Dto> decode_change_v2(Reader& reader) {
    // Moves the caller's cursor past the item once, whatever the attempts below do. It also lets a
    // syntax error through with its own message, since only failures after this point are replaced
    // by the general one.
    GRIDMINT_TRY_BIND(range, reader.skip_value());
    Reader as_workbook(reader.stream(), *range);
    // The order decides ties: an item that fits both unions becomes a workbook change.
    if (auto tagged = decode_tagged(as_workbook, workbook_change_union, true))
        return WorkbookChangeV2Dto{build_workbook_change(*tagged)};
    Reader as_table(reader.stream(), *range);
    if (auto tagged = decode_tagged(as_table, table_change_union, true))
        return WorkbookChangeV2Dto{build_table_change(*tagged)};
    // Placed at the item's last token, which is its closing bracket or, for a scalar, the scalar
    // itself.
    return fail("data did not match any variant of untagged enum WorkbookChangeV2Dto",
                reader.token_at(range->end - 1).offset);
}

// Unwraps the one-field record around a list of changes, written as `{"changes":[...]}` or as
// `[[...]]`. `record` is used in messages only, and decode_item reads one change per call.
template <class Item, class DecodeItem>
Decoded<std::vector<Item>> decode_batch(Reader& reader, std::string_view record,
                                        DecodeItem decode_item) {
    GRIDMINT_TRY_BIND(open, reader.next());
    const Token& first = **open;
    if (first.type == TokenType::BeginObject) {
        // The optional tells an absent `changes` from an empty one: `{"changes":[]}` gives an
        // empty batch, while `{}` fails.
        std::optional<std::vector<Item>> changes;
        while (true) {
            GRIDMINT_TRY_BIND(token, reader.next());
            if ((*token)->type == TokenType::EndObject) break;
            const std::string& key = reader.text(**token);
            if (key != "changes")
                return fail("unknown field `" + key + "`, expected `changes`", (*token)->offset);
            if (changes) return fail("duplicate field `changes`", (*token)->offset);
            GRIDMINT_TRY_BIND(list, decode_list<Item>(reader, decode_item));
            changes = std::move(*list);
        }
        // Reported at the opening brace, whereas decode_record reports a missing field at the
        // closing one.
        if (!changes) return fail("missing field `changes`", first.offset);
        return std::move(*changes);
    }
    if (first.type == TokenType::BeginArray) {
        GRIDMINT_TRY_BIND(token, reader.peek());
        // Has to come before decode_list, which would take the closing bracket for a wrong value
        // and make describe throw. With it, `[]` gives an ordinary length failure.
        if ((*token)->type == TokenType::EndArray)
            return fail("invalid length 0, expected " + std::string(record) + " with 1 element",
                        (*token)->offset);
        GRIDMINT_TRY_BIND(list, decode_list<Item>(reader, decode_item));
        // decode_list stops after the inner list, so the outer bracket is still to be read. For
        // `[[],[]]` the second inner list turns up here and fails as trailing characters.
        GRIDMINT_TRY_BIND(closing, reader.next());
        if ((*closing)->type != TokenType::EndArray)
            return fail("trailing characters", (*closing)->offset);
        return list;
    }
    return invalid_type(reader, first, record);
}

// ---------------------------------------------------------------------------------------
// Plain records of the calculation contract

struct RecordShape {
    std::string_view record_text;  // "struct X"
    std::string_view length_text;  // "struct X with N elements"; empty when all fields default
    // Runs parallel to has_default. The position of a name is also the index handed to the
    // record's field decoder and the field's place in the array form.
    std::span<const std::string_view> fields;
    std::span<const bool> has_default;  // object form: a missing field takes its default
    // Independent of has_default: options_record has a default for each field in object form, yet
    // its array form must give the first two.
    std::size_t array_required = 0;     // array form: the leading fields that must be given
};

// A record as an object of its fields or an array of them in declared order; `field`
// decodes the value of field i at the reader's cursor into the caller's record, whose
// defaults are already in place.
template <class DecodeField>
Decoded<void> decode_record(Reader& reader, const RecordShape& shape, DecodeField&& field) {
    // `field` must consume exactly one value per call, or the next read would not find a key or
    // the next element. It writes straight into the caller's record, so a failure can leave that
    // record half filled and callers return the error in its place.
    GRIDMINT_TRY_BIND(open, reader.next());
    const Token& first = **open;
    if (first.type == TokenType::BeginObject) {
        // Room for five fields, as many as options_record has. A shape with more fields needs a
        // larger array, since the index is not checked.
        std::array<bool, 5> seen{};
        while (true) {
            GRIDMINT_TRY_BIND(token, reader.next());
            if ((*token)->type == TokenType::EndObject) {
                // has_default is consulted for absent fields only. A field given as null still
                // goes to its decoder, which decides whether null is acceptable.
                for (std::size_t i = 0; i < shape.fields.size(); ++i)
                    if (!seen[i] && !shape.has_default[i])
                        return fail("missing field `" + std::string(shape.fields[i]) + "`",
                                    (*token)->offset);
                return {};
            }
            const std::string& key = reader.text(**token);
            std::size_t index = 0;
            while (index < shape.fields.size() && shape.fields[index] != key) ++index;
            if (index == shape.fields.size())
                return fail("unknown field `" + key + "`, expected " + list_text(shape.fields),
                            (*token)->offset);
            if (seen[index]) return fail("duplicate field `" + key + "`", (*token)->offset);
            seen[index] = true;
            if (auto decoded = field(index, reader); !decoded) return decoded;
        }
    }
    if (first.type == TokenType::BeginArray) {
        // The array may end early once array_required elements are given, and the remaining fields
        // keep their defaults. request_record requires 1, so `[[]]` is a request with no targets
        // and with default options and limits.
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            GRIDMINT_TRY_BIND(token, reader.peek());
            if ((*token)->type == TokenType::EndArray) {
                if (i < shape.array_required)
                    return fail("invalid length " + std::to_string(i) + ", expected " +
                                    std::string(shape.length_text),
                                (*token)->offset);
                break;
            }
            if (auto decoded = field(i, reader); !decoded) return decoded;
        }
        // Both ways out of the loop meet here. After an early end this consumes the bracket that
        // peek saw; after a full set of fields it closes the array or exposes an extra element.
        GRIDMINT_TRY_BIND(closing, reader.next());
        if ((*closing)->type != TokenType::EndArray)
            return fail("trailing characters", (*closing)->offset);
        return {};
    }
    return invalid_type(reader, first, shape.record_text);
}

// Copies the text out of the stream, so the result does not depend on the stream's lifetime. Null
// is refused here; read_optional_string is the variant that takes it.
Decoded<void> read_string(Reader& reader, std::string& out) {
    GRIDMINT_TRY_BIND(token, reader.next());
    if ((*token)->type != TokenType::String) return invalid_type(reader, **token, "a string");
    out = reader.text(**token);
    return {};
}

// A null leaves `out` empty; any other value is read into it by `read`.
template <class T, class Read>
Decoded<void> read_nullable(Reader& reader, std::optional<T>& out, Read read) {
    // Peeks so that a value other than null is still at the cursor when `read` runs.
    GRIDMINT_TRY_BIND(token, reader.peek());
    if ((*token)->type == TokenType::Null) {
        reader.next();
        out.reset();
        return {};
    }
    // The value is created first and then filled in place. If `read` fails, the optional stays
    // engaged with whatever it holds, and the failure is what reaches the caller.
    return read(out.emplace());
}

Decoded<void> read_optional_string(Reader& reader, std::optional<std::string>& out) {
    return read_nullable(reader, out,
                         [&](std::string& value) { return read_string(reader, value); });
}

// The upper limit comes from the field's type, while `what` is mere wording for messages. The
// caller has to keep the two in agreement.
template <class Int>
Decoded<void> read_unsigned(Reader& reader, Int& out, std::string_view what) {
    GRIDMINT_TRY_BIND(token, reader.next());
    GRIDMINT_TRY_BIND(value,
                      decode_unsigned(reader, **token, std::numeric_limits<Int>::max(), what));
    out = static_cast<Int>(*value);
    return {};
}

template <class Int>
Decoded<void> read_optional_unsigned(Reader& reader, std::optional<Int>& out,
                                     std::string_view what) {
    return read_nullable(reader, out,
                         [&](Int& value) { return read_unsigned(reader, value, what); });
}

// Integers are accepted as well as floats, through number_of. The token may be consumed before it
// is checked, because the pointer to it stays valid.
Decoded<void> read_optional_f64(Reader& reader, std::optional<double>& out) {
    GRIDMINT_TRY_BIND(token, reader.next());
    if ((*token)->type == TokenType::Null) {
        out.reset();
        return {};
    }
    auto number = number_of(**token);
    if (!number) return invalid_type(reader, **token, "f64");
    out = *number;
    return {};
}

// An option word: the word as a string, or an object whose one member is the word with
// a null value.
template <class Enum>
Decoded<void> read_option_word(Reader& reader, Enum& out, std::string_view first_word,
                               std::string_view second_word) {
    // The words map to the values 0 and 1 by position, so each call must pass them in the order of
    // the Enum's first two values. The same check serves a string token and an object key, as both
    // keep their text in the stream.
    auto match = [&](const Token& token) -> Decoded<void> {
        const std::string& word = reader.text(token);
        if (word == first_word) {
            out = static_cast<Enum>(0);
            return {};
        }
        if (word == second_word) {
            out = static_cast<Enum>(1);
            return {};
        }
        return fail("unknown variant `" + word + "`, expected `" + std::string(first_word) +
                        "` or `" + std::string(second_word) + "`",
                    token.offset);
    };
    GRIDMINT_TRY_BIND(token, reader.next());
    if ((*token)->type == TokenType::String) return match(**token);
    // Null ends here too: an option word may be left out of the object form but not given as null.
    if ((*token)->type != TokenType::BeginObject) return fail("expected value", (*token)->offset);
    GRIDMINT_TRY_BIND(key, reader.next());
    // For an empty object the closing brace turns up here instead of a key.
    if ((*key)->type != TokenType::Key) return fail("expected value", (*key)->offset);
    // The word is judged before its member's value, so an unknown word is reported ahead of a
    // value that is not null.
    if (auto matched = match(**key); !matched) return matched;
    GRIDMINT_TRY_BIND(value, reader.next());
    if ((*value)->type != TokenType::Null) return invalid_type(reader, **value, "unit");
    // A second member would show its key here and fail, which limits the object to one word.
    GRIDMINT_TRY_BIND(closing, reader.next());
    if ((*closing)->type != TokenType::EndObject) return fail("expected value", (*closing)->offset);
    return {};
}

// This order is shared by options_defaults, the array form and the switch in read_options, so the
// four have to change together.
constexpr std::string_view options_fields[] = {"today_serial", "now_serial", "arithmetic_semantics",
                                               "financial_solver_semantics", "random_seed"};
constexpr bool options_defaults[] = {true, true, true, true, true};
// In object form `{}` is complete, but the array form needs two elements: `[1]` fails with
// "invalid length 1", naming 5 elements as expected.
constexpr RecordShape options_record{"struct CalculationOptionsDto",
                                     "struct CalculationOptionsDto with 5 elements", options_fields,
                                     options_defaults, 2};

constexpr std::string_view target_fields[] = {"sheet", "start", "end"};
// Only `end` may be left out of a target, and the array form agrees by requiring its first two
// elements.
constexpr bool target_defaults[] = {false, false, true};
constexpr RecordShape target_record{"struct CalculationTargetDto",
                                    "struct CalculationTargetDto with 3 elements", target_fields,
                                    target_defaults, 2};

constexpr std::string_view limits_fields[] = {"max_targets", "max_result_cells",
                                              "max_evaluated_cells"};
constexpr bool limits_defaults[] = {true, true, true};
// With no element required, the array form cannot fail for being short, so the empty length text
// is never read. `[]` keeps all three limits at their defaults.
constexpr RecordShape limits_record{"struct TargetCalculationLimitsDto", "", limits_fields,
                                    limits_defaults, 0};

constexpr std::string_view request_fields[] = {"targets", "options", "limits"};
// Options and limits may be absent but not null: a null reaches decode_record, which refuses it as
// an invalid type.
constexpr bool request_defaults[] = {false, true, true};
constexpr RecordShape request_record{"struct TargetCalculationRequestDto",
                                     "struct TargetCalculationRequestDto with 3 elements",
                                     request_fields, request_defaults, 1};

constexpr std::string_view cursor_fields[] = {"preview_id", "token"};
// Both fields are needed in either form, hence no defaults here and two required elements below.
constexpr bool cursor_defaults[] = {false, false};
constexpr RecordShape cursor_record{"struct PreviewCursorDto",
                                    "struct PreviewCursorDto with 2 elements", cursor_fields,
                                    cursor_defaults, 2};

// Writes over the defaults already in `out`, so options that the request does not mention keep
// them.
Decoded<void> read_options(Reader& reader, CalculationOptionsDto& out) {
    return decode_record(
        reader, options_record, [&](std::size_t field, Reader& r) -> Decoded<void> {
            switch (field) {
                case 0:
                    return read_optional_f64(r, out.today_serial);
                case 1:
                    return read_optional_f64(r, out.now_serial);
                case 2:
                    return read_option_word(r, out.arithmetic_semantics, "excel_near_zero",
                                            "ieee_754");
                case 3:
                    return read_option_word(r, out.financial_solver_semantics,
                                            "excel_iteration_budget", "extended_search");
                // Index 4 is what arrives here, since decode_record passes only positions within
                // the shape's fields.
                default:
                    return read_optional_unsigned(r, out.random_seed, "u64");
            }
        });
}

// A limit may be absent but not null, because read_unsigned refuses null; random_seed differs in
// that its reader is the nullable one.
Decoded<void> read_limits(Reader& reader, TargetCalculationLimitsDto& out) {
    return decode_record(reader, limits_record, [&](std::size_t field, Reader& r) -> Decoded<void> {
        switch (field) {
            case 0:
                return read_unsigned(r, out.max_targets, "u32");
            case 1:
                return read_unsigned(r, out.max_result_cells, "u32");
            default:
                return read_unsigned(r, out.max_evaluated_cells, "u32");
        }
    });
}

// Returns the target by value, as decode_list expects of an item decoder, and creates a fresh one
// per call so that no `end` carries over from the previous target.
Decoded<CalculationTargetDto> read_target(Reader& reader) {
    CalculationTargetDto out;
    auto decoded =
        decode_record(reader, target_record, [&](std::size_t field, Reader& r) -> Decoded<void> {
            switch (field) {
                case 0:
                    return read_string(r, out.sheet);
                case 1:
                    return read_string(r, out.start);
                default:
                    return read_optional_string(r, out.end);
            }
        });
    // The error is wrapped again because a Decoded<void> does not convert to a Decoded of the
    // target type.
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return out;
}

// Decodes one whole text: the value, then nothing but whitespace.
template <class T, class Decode>
std::expected<T, DecodeFailure> decode_text(std::string_view text, Decode&& decode) {
    // The stream is local, so the value that `decode` returns must not keep views or pointers into
    // it.
    TokenStream stream = json::tokenize(text);
    Reader reader(stream);
    Decoded<T> value = decode(reader);
    // A decoding failure returns before the rest of the text is looked at, so it takes precedence
    // over trailing characters.
    if (!value) return std::unexpected(json::failure_text(text, value.error()));
    // Only the four JSON whitespace characters may follow the value. The offset handed on is one
    // past the index: a stray character at index 3 is reported with offset 4.
    for (std::size_t i = stream.value_end; i < text.size(); ++i) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return std::unexpected(
                json::failure_text(text, ReadFailure{"trailing characters", i + 1}));
    }
    return std::move(*value);
}

}  // namespace

// Version 1 batch: each item can only be a workbook change, and a failing item is reported with
// its own message.
std::expected<EditBatchDto, DecodeFailure> EditBatchDto::from_json(std::string_view text) {
    return decode_text<EditBatchDto>(text, [](Reader& reader) -> Decoded<EditBatchDto> {
        GRIDMINT_TRY_BIND(changes, decode_batch<WorkbookChangeDto>(reader, "struct EditBatchDto",
                                                                   decode_change_v1));
        return EditBatchDto{std::move(*changes)};
    });
}

// Version 2 batch: an item may also be a table change, but one that fits neither union gets the
// general message of decode_change_v2.
std::expected<EditBatchV2Dto, DecodeFailure> EditBatchV2Dto::from_json(std::string_view text) {
    return decode_text<EditBatchV2Dto>(text, [](Reader& reader) -> Decoded<EditBatchV2Dto> {
        GRIDMINT_TRY_BIND(changes, decode_batch<WorkbookChangeV2Dto>(
                                       reader, "struct EditBatchV2Dto", decode_change_v2));
        return EditBatchV2Dto{std::move(*changes)};
    });
}

std::expected<TargetCalculationRequestDto, DecodeFailure> TargetCalculationRequestDto::from_json(
    std::string_view text) {
    return decode_text<TargetCalculationRequestDto>(
        text, [](Reader& reader) -> Decoded<TargetCalculationRequestDto> {
            // Starts from the defaults of the DTO, which stay in force for options or limits that
            // the request leaves out.
            TargetCalculationRequestDto out;
            auto decoded = decode_record(
                reader, request_record, [&](std::size_t field, Reader& r) -> Decoded<void> {
                    switch (field) {
                        case 0: {
                            GRIDMINT_TRY_BIND(targets,
                                              decode_list<CalculationTargetDto>(r, read_target));
                            // The list is decoded completely before it is assigned. An empty list
                            // is accepted at this level.
                            out.targets = std::move(*targets);
                            return {};
                        }
                        case 1:
                            return read_options(r, out.options);
                        default:
                            return read_limits(r, out.limits);
                    }
                });
            if (!decoded) return std::unexpected(std::move(decoded.error()));
            return out;
        });
}

std::expected<PreviewCursorDto, DecodeFailure> PreviewCursorDto::from_json(std::string_view text) {
    return decode_text<PreviewCursorDto>(text, [](Reader& reader) -> Decoded<PreviewCursorDto> {
        PreviewCursorDto out;
        auto decoded = decode_record(reader, cursor_record,
                                     [&](std::size_t field, Reader& r) -> Decoded<void> {
                                         // preview_id has to be an unsigned JSON number, so the
                                         // same digits in quotes are an invalid type; the token,
                                         // in turn, has to be a string.
                                         if (field == 0)
                                             return read_unsigned(r, out.preview_id, "u64");
                                         return read_string(r, out.token);
                                     });
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return out;
    });
}

}  // namespace gridmint::interop
