// Admission of subscribers: one listener's capacity count, and the slot an admitted subscriber
// holds in it from the capacity test until its session ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnwheel {

// How many subscribers one listener admits, and how many it has admitted that have not ended.
struct SubscriberCapacity {
    explicit SubscriberCapacity(std::uint64_t max_subscribers) : max_subscribers(max_subscribers) {}

    const std::uint64_t max_subscribers;
    // Sessions admitted and not yet ended, hand-overs still in flight included: never below the
    // connected gauge, so concurrent handshakes cannot together exceed the limit.
    std::atomic<std::uint64_t> reserved{0};
};

// One admitted subscriber's place in the capacity count. It owns the session's part of the
// connected gauge, so no way out of a session (an exception included) leaves the gauge high.
class SubscriberSlot {
public:
    // The capacity test, the only one: a slot while fewer than max_subscribers are reserved,
    // else nothing. The slot keeps `capacity` (and whatever owns it) alive until released.
    static std::optional<SubscriberSlot> reserve(std::shared_ptr<SubscriberCapacity> capacity);
    // The slot of a subscriber kept across an upgrade in place: counted even beyond
    // max_subscribers, which the new configuration may have lowered below the count kept.
    static SubscriberSlot keep(std::shared_ptr<SubscriberCapacity> capacity);

    SubscriberSlot(SubscriberSlot&& other) noexcept;
    SubscriberSlot& operator=(SubscriberSlot&&) = delete;
    ~SubscriberSlot() { release(); }

    // The session has started: the connected gauge counts it from now on.
    void connect() noexcept;
    // Gives the place back and, once connected, the gauge's count; once only.
    void release() noexcept;

private:
    explicit SubscriberSlot(std::shared_ptr<SubscriberCapacity> capacity) : capacity_(std::move(capacity)) {}

    std::shared_ptr<SubscriberCapacity> capacity_;
    bool held_ = true;
    bool connected_ = false;
};

}  // namespace tarnwheel
