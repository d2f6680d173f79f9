/*
 * Counts subscribers against a limit by handing out move-only slots. A slot begins as a place
 * taken by reserve() or keep(), may add itself to the connected gauge through connect(), and gives
 * back whatever it still holds in release(), which the destructor also calls.
 */
#include "server/subscribe/admission.hpp"

#include "server/metrics/metrics.hpp"

#include <cassert>
#include <utility>

namespace tarnwheel {

std::optional<SubscriberSlot> SubscriberSlot::reserve(std::shared_ptr<SubscriberCapacity> capacity) {
    auto reserved = capacity->reserved.load(std::memory_order_relaxed);
    // A failed exchange reloads `reserved`, so each retry tests the limit again: with a limit of
    // 100 and 99 reserved, two racing callers get one slot between them.
    do {
        if (reserved >= capacity->max_subscribers) return std::nullopt;
    } while (!capacity->reserved.compare_exchange_weak(reserved, reserved + 1, std::memory_order_relaxed));
    return SubscriberSlot{std::move(capacity)};
}

SubscriberSlot SubscriberSlot::keep(std::shared_ptr<SubscriberCapacity> capacity) {
    capacity->reserved.fetch_add(1, std::memory_order_relaxed);
    return SubscriberSlot{std::move(capacity)};
}

// The source loses both flags, so its destructor gives nothing back.
SubscriberSlot::SubscriberSlot(SubscriberSlot&& other) noexcept
    : capacity_(std::move(other.capacity_)),
      held_(std::exchange(other.held_, false)),
      connected_(std::exchange(other.connected_, false)) {}

void SubscriberSlot::connect() noexcept {
    assert(held_);
    if (!std::exchange(connected_, true)) metrics::subscribers_connected().inc();
}

void SubscriberSlot::release() noexcept {
    if (std::exchange(connected_, false)) metrics::subscribers_connected().dec();
    // The place goes back together with the gauge, so a gauge below capacity admits again.
    if (std::exchange(held_, false)) {
        [[maybe_unused]] const auto before = capacity_->reserved.fetch_sub(1, std::memory_order_relaxed);
        assert(before != 0);
    }
}

}  // namespace tarnwheel
