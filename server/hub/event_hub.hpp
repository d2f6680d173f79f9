// The in-process broadcast ring from the translator link to the delivery loops: the one place
// that retains published events and the one place that decides what a reader has lost.
//
// Contract:
// - A ring of `capacity` slots (a power of two), all allocated by create(). Events are numbered
//   in send order; the newest `capacity` events are retained, each until the event sent
//   `capacity` positions later takes its slot.
// - Sender (copyable): send() never waits for a reader; with no reader it discards the event and
//   returns false. The hub closes when the last Sender is gone.
// - Reader (move-only, one per delivery loop, not per subscriber): made by subscribe() with a
//   wake-up that send() and the close call, on the sending thread, when something happened since
//   the reader last called rearm() (never before its first rearm()). A reader takes nothing out of the hub: it opens a View and
//   reads retained events by position, for as many subscribers and positions as it serves.
// - A View tells, by position alone, whether an event is retained (`at`) or how many events were
//   overwritten before that position could be read (`lost`: the oldest retained position minus
//   the position). Every event a View yields stays valid, unchanged, until the View closes, even
//   when the ring moves on meanwhile, so a loop may hand its bytes to the kernel.
//
// How reading goes without a lock: a View pins the events retained when it opened (its reader's
// `pin`); send() frees an overwritten event only when no pin covers it, and otherwise sets it
// aside until the pins have moved on. The sender claims a position (`claimed`) before it
// overwrites a slot, so a reader that saw the new slot also sees the claim and counts the old
// event as lost. Pins and claims are sequentially consistent, so that either the sender sees a
// reader's pin or the reader sees the sender's claim.
// The hub lock (`Core::mutex`) serialises senders, the registry of readers and the set-aside
// events; readers never take it on their way through the ring. No handler runs under it: a
// wake-up only posts work.
#pragma once

#include "core/limits.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnwheel {

template <class E>
class EventHub {
    struct Core;
    struct ReaderState;
    static constexpr std::uint64_t no_pin = std::numeric_limits<std::uint64_t>::max();

public:
    using Handle = std::shared_ptr<const E>;
    class Sender;
    class Reader;
    class View;

    // Smallest power of two holding `per_subscriber_buffer` events (never below the minimum) and,
    // beyond them, the `history` events kept for subscribers that resume from a cursor: a
    // subscriber that starts at the oldest of those still has a whole buffer before it lags.
    static std::size_t capacity_for(std::uint64_t per_subscriber_buffer, std::uint64_t history = 0) {
        constexpr std::uint64_t largest = std::numeric_limits<std::size_t>::max() / 2 + 1;
        const std::uint64_t buffer = std::max(per_subscriber_buffer, limits::hub_min_capacity);
        if (buffer > largest || history > largest - buffer) {
            throw std::length_error("event hub capacity exceeds the largest power of two");
        }
        const std::uint64_t wanted = buffer + history;
        if (wanted > largest) {
            throw std::length_error("event hub capacity exceeds the largest power of two");
        }
        return std::bit_ceil(static_cast<std::size_t>(wanted));
    }

    // Allocates every slot now (std::bad_alloc or std::length_error when it cannot), so start-up
    // fails before anything runs.
    static Sender create(std::size_t capacity) {
        if (!std::has_single_bit(capacity)) throw std::invalid_argument("event hub capacity must be a power of two");
        return Sender{std::make_shared<Core>(capacity)};
    }

    class Sender {
    public:
        Sender(const Sender& other) noexcept : core_(other.core_) {
            if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
        }
        Sender(Sender&& other) noexcept = default;
        Sender& operator=(Sender other) noexcept {
            std::swap(core_, other.core_);
            return *this;
        }
        ~Sender() {
            if (core_ && core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->close();
        }

        // False when no reader exists: the event is discarded.
        bool send(Handle event) const { return core_->send(std::move(event)); }

        // A reader; `wake` is called (from the sending thread, under the hub lock, so it must only
        // post work) once something is published or the hub closes after the reader's last rearm().
        Reader subscribe(std::function<void()> wake) const { return Reader{core_, std::move(wake)}; }

        // Position the next sent event takes.
        std::uint64_t live_end() const noexcept { return core_->tail.load(std::memory_order_acquire); }

        // The retained events from position `from` (or from the oldest retained, if that is later)
        // to the newest, in order: what an upgrade in place carries to the next process.
        std::vector<Handle> retained(std::uint64_t from) const {
            std::lock_guard lock(core_->mutex);
            const std::uint64_t tail = core_->tail.load(std::memory_order_relaxed);
            std::vector<Handle> events;
            for (std::uint64_t position = std::max(from, core_->oldest_retained(tail)); position < tail; ++position) {
                events.push_back(core_->owners[position & core_->mask]);
            }
            return events;
        }

    private:
        friend class EventHub;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    class Reader {
    public:
        Reader(Reader&&) noexcept = default;
        Reader& operator=(Reader&&) = delete;
        ~Reader() {
            if (!state_) return;
            assert(state_->pin.load(std::memory_order_relaxed) == no_pin && "a View outlives its Reader");
            core_->unregister(*state_);
        }

        // Called when handling a wake-up, before the View that serves it opens: whatever is
        // published from here on wakes the reader again.
        void rearm() noexcept { state_->signalled.exchange(false, std::memory_order_acq_rel); }

        // Position the next sent event takes: where a subscriber starting now begins.
        std::uint64_t live_end() const noexcept { return core_->tail.load(std::memory_order_acquire); }

        // How many events the ring retains.
        std::uint64_t capacity() const noexcept { return core_->mask + 1; }

    private:
        friend class View;
        friend class Sender;
        Reader(std::shared_ptr<Core> core, std::function<void()> wake)
            : core_(std::move(core)), state_(std::make_unique<ReaderState>(std::move(wake))) {
            core_->register_reader(*state_);
        }

        std::shared_ptr<Core> core_;
        std::unique_ptr<ReaderState> state_;
    };

    // The retained events as one reader sees them for one turn of its loop; one open View per
    // Reader at a time.
    class View {
    public:
        explicit View(const Reader& reader) : core_(*reader.core_), pin_(reader.state_->pin) {
            assert(pin_.load(std::memory_order_relaxed) == no_pin && "one open View per Reader");
            const std::uint64_t claimed = core_.claimed.load(std::memory_order_seq_cst);
            pin_.store(core_.oldest_retained(claimed), std::memory_order_seq_cst);
            // Closed first: once it reads true, the tail read next is the last.
            closed_ = core_.closed.load(std::memory_order_acquire);
            end_ = core_.tail.load(std::memory_order_acquire);
        }
        View(const View&) = delete;
        View& operator=(const View&) = delete;
        ~View() { pin_.store(no_pin, std::memory_order_release); }

        // Position after the newest event published when the View opened.
        std::uint64_t end() const noexcept { return end_; }
        // The hub had closed when the View opened: nothing will follow end().
        bool closed() const noexcept { return closed_; }

        // How many events were overwritten before `position` could be read; 0 while it is retained
        // (or not yet published). The one test of lag.
        std::uint64_t lost(std::uint64_t position) const noexcept {
            const std::uint64_t oldest = core_.oldest_retained(core_.claimed.load(std::memory_order_seq_cst));
            return position < oldest ? oldest - position : 0;
        }

        // The event at `position` (< end()), valid until this View closes; null when it is lost.
        const E* at(std::uint64_t position) const noexcept {
            assert(position < end_);
            // The slot first: a reader that sees it overwritten also sees the claim that did it.
            const E* event = core_.slot(position).load(std::memory_order_acquire);
            return lost(position) == 0 ? event : nullptr;
        }

    private:
        const Core& core_;
        std::atomic<std::uint64_t>& pin_;
        bool closed_;
        std::uint64_t end_;
    };

private:
    struct ReaderState {
        explicit ReaderState(std::function<void()> wake) : wake(std::move(wake)) {}

        // Oldest position the reader's open View may yield; no_pin when none is open.
        std::atomic<std::uint64_t> pin{no_pin};
        // A wake-up is due or under way: send() calls `wake` only when this was false. A new
        // reader starts signalled, so its owner runs its first turn itself and is woken only once
        // it is ready for it, after rearm().
        std::atomic<bool> signalled{true};
        const std::function<void()> wake;
    };

    // An event overwritten while a View pinned it, kept until no pin covers its position.
    struct SetAside {
        std::uint64_t position;
        Handle event;
    };

    struct Core {
        explicit Core(std::size_t capacity) : mask(capacity - 1), slots(capacity), owners(capacity) {}

        std::uint64_t oldest_retained(std::uint64_t claimed) const noexcept {
            return claimed > slots.size() ? claimed - slots.size() : 0;
        }
        std::atomic<const E*>& slot(std::uint64_t position) noexcept { return slots[position & mask]; }
        const std::atomic<const E*>& slot(std::uint64_t position) const noexcept { return slots[position & mask]; }

        bool send(Handle event) {
            std::lock_guard lock(mutex);
            if (readers.empty()) return false;
            const std::uint64_t position = tail.load(std::memory_order_relaxed);
            claimed.store(position + 1, std::memory_order_seq_cst);
            Handle overwritten = std::exchange(owners[position & mask], std::move(event));
            slot(position).store(owners[position & mask].get(), std::memory_order_release);
            tail.store(position + 1, std::memory_order_release);

            const std::uint64_t lowest_pin = lowest_pin_locked();
            if (overwritten && position - slots.size() >= lowest_pin) {
                set_aside.push_back({position - slots.size(), std::move(overwritten)});
            }
            const auto unpinned = std::find_if(set_aside.begin(), set_aside.end(),
                                               [&](const SetAside& kept) { return kept.position >= lowest_pin; });
            set_aside.erase(set_aside.begin(), unpinned);
            wake_all_locked();
            return true;
        }

        void close() {
            std::lock_guard lock(mutex);
            closed.store(true, std::memory_order_release);
            wake_all_locked();
        }

        void register_reader(ReaderState& reader) {
            std::lock_guard lock(mutex);
            readers.push_back(&reader);
        }

        void unregister(ReaderState& reader) {
            std::lock_guard lock(mutex);
            readers.erase(std::find(readers.begin(), readers.end(), &reader));
        }

        std::uint64_t lowest_pin_locked() const noexcept {
            std::uint64_t lowest = no_pin;
            for (const ReaderState* reader : readers) lowest = std::min(lowest, reader->pin.load(std::memory_order_seq_cst));
            return lowest;
        }

        void wake_all_locked() {
            for (ReaderState* reader : readers) {
                if (!reader->signalled.exchange(true, std::memory_order_acq_rel)) reader->wake();
            }
        }

        const std::uint64_t mask;
        std::vector<std::atomic<const E*>> slots;  // what readers read; never resized
        std::atomic<std::uint64_t> tail{0};        // position of the next event to be published
        std::atomic<std::uint64_t> claimed{0};     // tail, or tail + 1 while a send overwrites a slot
        std::atomic<bool> closed{false};
        std::atomic<std::size_t> senders{1};

        std::mutex mutex;             // the hub lock: guards the fields below
        std::vector<Handle> owners;   // keeps each slot's event alive
        std::vector<ReaderState*> readers;
        std::vector<SetAside> set_aside;  // by position
    };
};

}  // namespace tarnwheel
