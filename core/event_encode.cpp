// encode_event: members in the order of the schema, each key written as one
// piece of text fixed at compile time.
#include "core/event_json.hpp"
#include "core/event_schema.hpp"
#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

namespace tarnwheel {
namespace {

using json::Writer;

// `{"name":` for a record's first member, which is never absent; `,"name":`
// for the others. A type of its own for each member, so that writing the key
// copies a constant.
template <schema::record Record, std::size_t I>
struct MemberKey {
    static_assert(I != 0 || (schema::required_fields<Record> & 1), "the first member opens the record");
    static constexpr std::string_view name = schema::field<Record, I>.name;
    static constexpr auto chars = [] {
        std::array<char, name.size() + 4> key{};
        key[0] = I == 0 ? '{' : ',';
        key[1] = '"';
        std::copy(name.begin(), name.end(), key.begin() + 2);
        key[name.size() + 2] = '"';
        key[name.size() + 3] = ':';
        return key;
    }();
    static constexpr std::string_view text{chars.data(), chars.size()};
};

// Calls f(key, value) for each member of `record` that is present, with its
// MemberKey and an optional's value unwrapped.
template <schema::record Record, class F>
void for_each_member(const Record& record, F&& f) {
    schema::for_each_field<Record>([&](auto i) {
        const auto& value = record.*schema::field<Record, i>.member;
        if constexpr (schema::is_optional<std::decay_t<decltype(value)>>) {
            if (value) f(MemberKey<Record, i>{}, *value);
        } else {
            f(MemberKey<Record, i>{}, value);
        }
    });
}

class EventEncoder {
public:
    explicit EventEncoder(Writer& writer) : w_(writer) {}

    void write(const std::string& value) { w_.string(value); }
    void write(std::int64_t value) { w_.integer(value); }
    void write(bool value) { value ? w_.text("true") : w_.text("false"); }
    template <class Enum>
        requires std::is_enum_v<Enum>
    void write(Enum value) {
        w_.plain_string(schema::variant_name(value));
    }
    void write(const JsonValue& value) { json::write_value(w_, value); }

    template <schema::record Record>
    void write(const Record& record) {
        for_each_member(record, [this](auto key, const auto& value) {
            w_.text(key.text);
            write(value);
        });
        w_.text("}");
    }

    // Room for the text without escapes, so that writing it rarely has to grow the output.
    static std::size_t size_bound(const std::string& value) { return value.size() + 2; }
    static std::size_t size_bound(std::int64_t) { return Writer::integer_room; }
    static std::size_t size_bound(bool) { return 5; }
    template <class Enum>
        requires std::is_enum_v<Enum>
    static std::size_t size_bound(Enum value) {
        return schema::variant_name(value).size() + 2;
    }
    static std::size_t size_bound(const JsonValue& value) { return json::text_size_bound(value); }

    template <schema::record Record>
    static std::size_t size_bound(const Record& record) {
        std::size_t size = 1;  // the closing brace
        for_each_member(record, [&size](auto key, const auto& value) { size += key.text.size() + size_bound(value); });
        return size;
    }

private:
    Writer& w_;
};

}  // namespace

void encode_event(const Event& event, std::string& out) {
    Writer writer(out, EventEncoder::size_bound(event));
    EventEncoder(writer).write(event);
}

std::string encode_event(const Event& event) {
    std::string out;
    encode_event(event, out);
    return out;
}

}  // namespace tarnwheel
