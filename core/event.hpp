// The event record that flows from the translator to every subscriber.
#pragma once

#include "core/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwheel {

// The decoder casts a name's position in its variant list to the enum, so enumerators must stay in
// the order of those names.
enum class EventKind : std::uint8_t { commit, identity, account };
enum class CommitOperation : std::uint8_t { create, update, delete_ };

struct Commit {
    std::string rev;
    CommitOperation operation{};
    std::string collection;
    std::string rkey;
    // Missing and null both decode to an empty optional, which the encoder leaves out, so an
    // explicit null is not written back.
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

// Nothing in the type ties kind to the three optionals, so test the optional itself before using
// it.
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
