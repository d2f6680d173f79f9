/*
 * Caps concurrent subscribers with one atomic count and spreads sessions over fan-out shards. A
 * slot is taken by reserve before its session counts as connected. Moving it hands over both
 * duties, and release, which the destructor also runs, undoes whatever is still held.
 */
#include "server/admission.hpp"

#include "server/metrics.hpp"

#include <utility>

namespace tarnwheel {
namespace {

std::vector<std::unique_ptr<FanoutShard>> make_shards(boost::asio::io_context& context, const EventSender& hub,
                                                      std::chrono::steady_clock::duration send_timeout,
                                                      std::size_t count) {
    std::vector<std::unique_ptr<FanoutShard>> shards;
    // Makes one shard even for a count of 0, because next_shard takes the turn modulo the size.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
        shards.push_back(std::make_unique<FanoutShard>(context, hub, send_timeout));
    }
    return shards;
}

}  // namespace

WsServerState::WsServerState(EventSender hub, std::uint64_t max_subscribers,
                             std::chrono::steady_clock::duration send_timeout, boost::asio::io_context& context,
                             std::size_t shard_count)
    : max_subscribers(max_subscribers), shards(make_shards(context, hub, send_timeout, shard_count)) {}

FanoutShard& WsServerState::next_shard() noexcept {
    return *shards[shard_turn.fetch_add(1, std::memory_order_relaxed) % shards.size()];
}

std::optional<SubscriberSlot> SubscriberSlot::reserve(std::shared_ptr<WsServerState> state) {
    auto reserved = state->reserved_slots.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads reserved, so the limit is tested again: with 99 of 100 held,
        // only one of two racing calls succeeds.
        if (reserved >= state->max_subscribers) return std::nullopt;
    } while (!state->reserved_slots.compare_exchange_weak(reserved, reserved + 1, std::memory_order_relaxed));
    return SubscriberSlot{std::move(state)};
}

// The source keeps a null state_; its cleared flags stop its destructor from touching that or
// returning the place twice.
SubscriberSlot::SubscriberSlot(SubscriberSlot&& other) noexcept
    : state_(std::move(other.state_)),
      held_(std::exchange(other.held_, false)),
      connected_(std::exchange(other.connected_, false)) {}

void SubscriberSlot::connect() noexcept {
    // Does nothing on a repeated call or after release, so each inc is matched by one dec.
    if (held_ && !std::exchange(connected_, true)) metrics::subscribers_connected().inc();
}

void SubscriberSlot::release() noexcept {
    if (std::exchange(connected_, false)) metrics::subscribers_connected().dec();
    // The place goes back together with the gauge, so a gauge below capacity admits again.
    if (std::exchange(held_, false)) state_->reserved_slots.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace tarnwheel
