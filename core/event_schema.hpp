// The JSON members of each record of an Event and the names of its variants:
// the one list that decode_event reads and encode_event writes. Members are in
// declaration order, the order of the array form and of the written text; a
// member may be absent exactly when its field is a std::optional.
#pragma once

#include "core/event.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarnwheel::schema {

template <class Record, class Value>
struct Field {
    using value_type = Value;
    std::string_view name;
    Value Record::*member;
};
template <class Record, class Value>
Field(std::string_view, Value Record::*) -> Field<Record, Value>;  // clang 14 deduces no aggregates

template <class Record>
struct Shape;

template <>
struct Shape<Event> {
    static constexpr std::string_view name = "Event";
    static constexpr std::tuple fields{
        Field{"did", &Event::did},
        Field{"time_us", &Event::time_us},
        Field{"kind", &Event::kind},
        Field{"commit", &Event::commit},
        Field{"account", &Event::account},
        Field{"identity", &Event::identity},
    };
};

template <>
struct Shape<Commit> {
    static constexpr std::string_view name = "Commit";
    static constexpr std::tuple fields{
        Field{"rev", &Commit::rev},
        Field{"operation", &Commit::operation},
        Field{"collection", &Commit::collection},
        Field{"rkey", &Commit::rkey},
        Field{"cid", &Commit::cid},
        Field{"record", &Commit::record},
    };
};

template <>
struct Shape<Account> {
    static constexpr std::string_view name = "Account";
    static constexpr std::tuple fields{
        Field{"seq", &Account::seq},
        Field{"did", &Account::did},
        Field{"time", &Account::time},
        Field{"active", &Account::active},
        Field{"status", &Account::status},
    };
};

template <>
struct Shape<Identity> {
    static constexpr std::string_view name = "Identity";
    static constexpr std::tuple fields{
        Field{"seq", &Identity::seq},
        Field{"did", &Identity::did},
        Field{"time", &Identity::time},
        Field{"handle", &Identity::handle},
    };
};

// Names of an enum's values, in the order of the enum.
template <class Enum>
struct Variants;

template <>
struct Variants<EventKind> {
    static constexpr std::string_view name = "EventKind";
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
};

template <>
struct Variants<CommitOperation> {
    static constexpr std::string_view name = "CommitOperation";
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
};

// ---- derived from the tables above, at compile time

template <class T>
concept record = requires { Shape<T>::fields; };

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <record Record>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Shape<Record>::fields)>;

template <record Record, std::size_t I>
inline constexpr const auto& field = std::get<I>(Shape<Record>::fields);

template <record Record>
inline constexpr auto field_names =
    std::apply([](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.name...}; },
               Shape<Record>::fields);

// Bit i is set when field i must be present.
template <record Record>
inline constexpr std::uint32_t required_fields = std::apply(
    [](const auto&... fields) {
        std::uint32_t mask = 0;
        std::uint32_t bit = 1;
        ((mask |= is_optional<typename std::decay_t<decltype(fields)>::value_type> ? 0 : bit, bit <<= 1), ...);
        return mask;
    },
    Shape<Record>::fields);

// Calls f(std::integral_constant<std::size_t, I>{}) for each field index I of Record, in order.
template <record Record, class F>
void for_each_field(F&& f) {
    [&f]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<field_count<Record>>{});
}

template <class Enum>
std::string_view variant_name(Enum value) {
    return Variants<Enum>::names[static_cast<std::size_t>(value)];
}

}  // namespace tarnwheel::schema
