// A JSON value held whole (a commit's `record`), read from and written as JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwheel {

// Objects keep their members sorted by key bytes with unique keys; numbers
// keep the integer or floating form they were read in.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;  // sorted, unique keys
    struct NegativeInt { std::int64_t value; bool operator==(const NegativeInt&) const = default; };

    std::variant<std::nullptr_t, bool, std::uint64_t, NegativeInt, double, std::string, Array, Object> value;

    bool operator==(const JsonValue& other) const;
};

namespace detail {
// clang (14, on libstdc++ 12) can complete std::pair<std::string, JsonValue> only after
// JsonValue's destructor has been defined; defining it here, before anything else uses
// the pair, keeps the header usable there.
inline void define_json_value_destructor() { JsonValue value; }
}  // namespace detail

inline bool JsonValue::operator==(const JsonValue& other) const { return value == other.value; }

namespace json {

class Reader;
class Writer;

// Working storage of read_value, kept by each thread from one document to the
// next: elements and members of the containers being read are gathered here
// and moved into a container of the exact size once complete.
struct ValueBuffers {
    std::vector<JsonValue> elements;
    std::vector<std::pair<std::string, JsonValue>> members;
    std::vector<std::uint32_t> order;  // of an object's members, while sorting

    void clear() {  // a failed read may have left partial containers behind
        elements.clear();
        members.clear();
    }
    void trim();  // after an unusually large document, give the memory back
};

// The value ahead, nested at most limits::json_max_depth deep in all (the
// levels the reader has entered count). Object members are sorted by key,
// the last of equal keys kept; integers that fit in 64 bits stay integers.
bool read_value(Reader& reader, ValueBuffers& buffers, JsonValue& value);

// Compact text: numbers as they were read (doubles in shortest round-trip
// form), objects sorted by key even when built by hand out of order.
void write_value(Writer& writer, const JsonValue& value);

// Bytes write_value needs at most when no string needs escapes.
std::size_t text_size_bound(const JsonValue& value);

}  // namespace json
}  // namespace tarnwheel
