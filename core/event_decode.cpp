// decode_event: the reader is schema-directed. It walks the payload once and
// stores each member straight into its field; only `record` becomes a
// JsonValue tree.
#include "core/event_json.hpp"
#include "core/event_schema.hpp"
#include "core/json_reader.hpp"

#include <bit>
#include <cstring>
#include <limits>

namespace tarnwheel {
namespace {

using json::Reader;
using Next = Reader::Next;

// Position of `key` in a fixed list of names, or the list's size. Unrolled so
// that each comparison is against a constant length.
template <const auto& names>
std::size_t index_of(std::string_view key) {
    // The fold over || stops at the first match. With no match, index keeps its starting value,
    // names.size(), which callers test for. Sizes are compared first, so memcmp never reads past
    // the end of key.
    return [key]<std::size_t... I>(std::index_sequence<I...>) {
        std::size_t index = names.size();
        static_cast<void>(
            ((key.size() == names[I].size() && std::memcmp(key.data(), names[I].data(), names[I].size()) == 0
                  ? (index = I, true)
                  : false) ||
             ...));
        return index;
    }(std::make_index_sequence<names.size()>{});
}

// Recursive descent by overload: a record goes through read_members or read_elements to
// read_field, which calls the read overload for that field's type, and that may be a record again.
// A false return means the error is already set in the reader, so callers just pass it up.
class EventDecoder {
public:
    EventDecoder(Reader& reader, json::ValueBuffers& values) : reader_(reader), values_(values) {}

    bool read_document(Event& event) {
        if (!read(event)) return false;
        if (reader_.peek() >= 0) return reader_.fail_here("trailing characters");
        return true;
    }

private:
    // ---- field values

    bool read(std::string& value) {
        if (reader_.peek() != '"') return reader_.fail_wrong_type("a string");
        std::string_view text;
        if (!reader_.read_string(text)) return false;
        // text is only a view, so the field takes its own copy before anything else is read.
        value.assign(text);
        return true;
    }

    bool read(std::int64_t& value) {
        const int c = reader_.peek();
        if (c != '-' && !json::is_digit(c)) return reader_.fail_wrong_type("i64");
        Reader::Number number;
        if (!reader_.read_number(number)) return false;
        if (!number.integral) {
            return reader_.fail_after("invalid type: floating point `" + std::string(number.text) + "`, expected i64");
        }
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // The negative range reaches one further than the positive: -9223372036854775808 passes,
        // while 9223372036854775808 is refused. magnitude_fits has to be tested too, because a
        // magnitude that overflowed 64 bits cannot be compared.
        if (!number.magnitude_fits || number.magnitude > max + (number.negative ? 1 : 0)) {
            return reader_.fail_after("invalid value: integer `" + std::string(number.text) + "`, expected i64");
        }
        // Two's complement wrap-around gives -2^63 for the largest magnitude.
        value = static_cast<std::int64_t>(number.negative ? 0 - number.magnitude : number.magnitude);
        return true;
    }

    bool read(bool& value) {
        const int c = reader_.peek();
        // The value is set before the rest of the word is checked. On a misspelt literal the field
        // is already changed, but the false result makes decode_event drop the whole Event.
        if (c == 't') return value = true, reader_.read_literal("true");
        if (c == 'f') return value = false, reader_.read_literal("false");
        return reader_.fail_wrong_type("a boolean");
    }

    // "commit" or its single-member object form {"commit":null}.
    template <class Enum>
        requires std::is_enum_v<Enum>
    bool read(Enum& value) {
        const int c = reader_.peek();
        if (c == '"') return read_variant(value);
        if (c != '{') return reader_.fail_wrong_type("enum " + std::string(schema::Variants<Enum>::name));
        // The object form counts as one nesting level. Only the success path reaches leave(),
        // which is enough because any failure ends the whole decode.
        if (!reader_.enter()) return false;
        reader_.consume();
        const int key = reader_.peek();
        if (key != '"') return reader_.fail_here(key < 0 ? "EOF while parsing a value" : "expected value");
        if (!read_variant(value) || !reader_.read_colon()) return false;
        if (reader_.peek() != 'n') return reader_.fail_wrong_type("null");
        if (!reader_.read_literal("null")) return false;
        const int close = reader_.peek();
        if (close != '}') return reader_.fail_here(close < 0 ? "EOF while parsing an object" : "expected `}`");
        reader_.consume();
        reader_.leave();
        return true;
    }

    template <class Enum>
    bool read_variant(Enum& value) {
        std::string_view text;
        if (!reader_.read_string(text)) return false;
        const auto& names = schema::Variants<Enum>::names;
        const std::size_t found = index_of<schema::Variants<Enum>::names>(text);
        if (found == names.size()) {
            std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
            for (const auto name : names) {
                if (name != names.front()) message += ", ";
                message += "`" + std::string(name) + "`";
            }
            return reader_.fail_after(std::move(message));
        }
        // found is the position in names, so that list and the enumerators must keep the same
        // order.
        value = static_cast<Enum>(found);
        return true;
    }

    template <class T>
    bool read(std::optional<T>& value) {
        // One byte decides: no other JSON value starts with n. Otherwise a fresh T is emplaced and
        // filled in place, so a failed read leaves a partly filled optional behind for
        // decode_event to discard.
        if (reader_.peek() == 'n') {
            value.reset();
            return reader_.read_literal("null");
        }
        return read(value.emplace());
    }

    bool read(JsonValue& value) { return json::read_value(reader_, values_, value); }

    // ---- records

    template <schema::record Record>
    bool read(Record& record) {
        const int c = reader_.peek();
        if (c != '{' && c != '[') return reader_.fail_wrong_type("struct " + std::string(schema::Shape<Record>::name));
        if (!reader_.enter()) return false;
        reader_.consume();
        const bool read = c == '{' ? read_members(record) : read_elements(record);
        reader_.leave();
        return read;
    }

    // The field at a run-time index, which must be below the field count.
    template <schema::record Record>
    bool read_field(Record& record, std::size_t index) {
        // Turns the run-time index into a compile-time one: every field is visited, but only the
        // one whose constant equals index is read. An index past the last field would return false
        // with no error recorded, hence the precondition.
        bool read_ok = false;
        schema::for_each_field<Record>([&](auto i) {
            if (index == i) read_ok = read(record.*schema::field<Record, i>.member);
        });
        return read_ok;
    }

    // Object form: members in any order, unknown ones skipped.
    template <schema::record Record>
    bool read_members(Record& record) {
        constexpr auto& names = schema::field_names<Record>;
        static_assert(names.size() <= 32, "fields seen are tracked in 32 bits");
        // Bit i is set once field i has been read. It serves both the duplicate check and the
        // search for missing fields.
        std::uint32_t seen = 0;
        for (bool first = true;; first = false) {
            const Next next = reader_.next_in_object(first);
            if (next == Next::error) return false;
            if (next == Next::end) break;
            std::string_view key;
            if (!reader_.read_string(key)) return false;
            // The key becomes an index before its value is read. Later steps and messages use
            // names[field], so the key's view need not survive reading the value.
            const std::size_t field = index_of<names>(key);
            if (field < names.size()) {
                // Checked before the value is read, so a repeat never overwrites the first one.
                // Unknown keys have no bit and may repeat.
                if (seen & (1u << field)) return reader_.fail_after("duplicate field `" + std::string(names[field]) + "`");
                seen |= 1u << field;
            }
            if (!reader_.read_colon()) return false;
            // Either branch must consume exactly one value, so that the next pass finds a comma or
            // the closing brace.
            if (field < names.size() ? !read_field(record, field) : !reader_.skip_value()) return false;
        }
        // The first missing in declaration order.
        if (const std::uint32_t missing = schema::required_fields<Record> & ~seen) {
            // If fields 0 to 2 are required and only 0 and 2 were seen, missing is 0b111 & ~0b101
            // = 0b010, and countr_zero names field 1.
            return reader_.fail_after("missing field `" + std::string(names[std::countr_zero(missing)]) + "`");
        }
        return true;
    }

    // Array form: every field in declaration order, optional ones as null.
    template <schema::record Record>
    bool read_elements(Record& record) {
        constexpr std::size_t count = schema::field_count<Record>;
        for (std::size_t field = 0; field < count; ++field) {
            const Next next = reader_.next_in_array(field == 0);
            if (next == Next::error) return false;
            if (next == Next::end) {
                // field equals the number of elements read so far: a six-field record given two
                // elements reports length 2, expected 6.
                return reader_.fail_after("invalid length " + std::to_string(field) + ", expected struct " +
                                          std::string(schema::Shape<Record>::name) + " with " + std::to_string(count) +
                                          " elements");
            }
            if (!read_field(record, field)) return false;
        }
        // All fields are filled, so only the closing bracket is acceptable. Unlike unknown members
        // in the object form, extra elements are an error; a comma merely selects which message is
        // given.
        const int c = reader_.peek();
        if (c == ']') {
            reader_.consume();
            return true;
        }
        if (c < 0) return reader_.fail_here("EOF while parsing a list");
        if (c != ',') return reader_.fail_here("expected `,` or `]`");
        reader_.consume();
        return reader_.fail_here(reader_.peek() == ']' ? "trailing comma" : "trailing characters");
    }

    Reader& reader_;
    json::ValueBuffers& values_;
};

// Working storage kept by each thread from one payload to the next, so that
// decoding allocates little more than the Event itself.
struct DecodeBuffers {
    json::ReaderBuffers reader;
    json::ValueBuffers values;
};

}  // namespace

boost::system::result<Event, DecodeError> decode_event(std::string_view payload) {
    // One set per thread needs no locking. Decoding must not re-enter itself on the same thread,
    // since both calls would share these buffers.
    thread_local DecodeBuffers buffers;
    // A failed payload returns from the middle of its tree, so values gathered for it could
    // otherwise still be here.
    buffers.values.clear();
    Reader reader(payload, buffers.reader);
    boost::system::result<Event, DecodeError> result{boost::system::in_place_value};  // read in place
    // Assigning the error replaces the partly filled Event, so callers see either a complete event
    // or an error. Trimming comes last, once the reader has finished with its buffers.
    if (!EventDecoder(reader, buffers.values).read_document(*result)) result = DecodeError{reader.error()};
    buffers.reader.trim();
    buffers.values.trim();
    return result;
}

}  // namespace tarnwheel
