// The event record that flows from the translator to every subscriber.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwheel {

// A parsed JSON value as carried in a commit's `record`. Objects keep their
// members sorted by key bytes with unique keys; numbers keep the integer or
// floating form they were read in.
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

enum class EventKind : std::uint8_t { commit, identity, account };
enum class CommitOperation : std::uint8_t { create, update, delete_ };

struct Commit {
    std::string rev;
    CommitOperation operation{};
    std::string collection;
    std::string rkey;
    std::optional<std::string> cid;
    std::optional<JsonValue> record;

    bool operator==(const Commit&) const = default;
};

struct Account {
    std::int64_t seq{};
    std::string did;
    std::string time;
    bool active{};
    std::optional<std::string> status;

    bool operator==(const Account&) const = default;
};

struct Identity {
    std::int64_t seq{};
    std::string did;
    std::string time;
    std::optional<std::string> handle;

    bool operator==(const Identity&) const = default;
};

struct Event {
    std::string did;
    std::int64_t time_us{};
    EventKind kind{};
    std::optional<Commit> commit;
    std::optional<Account> account;
    std::optional<Identity> identity;

    bool operator==(const Event&) const = default;
};

}  // namespace tarnwheel
