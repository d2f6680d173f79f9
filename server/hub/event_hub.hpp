// The in-process broadcast channel from the translator link to the subscriber sessions.
//
// Contract:
// - A ring of `capacity` slots (a power of two), all allocated by create(). Events are numbered
//   in send order; the newest `capacity` events are retained, each until the event sent
//   `capacity` positions later takes its slot.
// - Sender (copyable): send() never waits and takes only short internal locks; with no receiver
//   it discards the event and returns false. subscribe() makes a receiver positioned at the next
//   event to be sent. The hub closes when the last Sender is gone.
// - Receiver (move-only, one receive at a time): async_receive() completes with void(Received<T>):
//   the receiver's next event (its own copy of the handle); or Lagged{n} when that event was
//   overwritten, n being the oldest retained position minus the receiver's position, and the
//   receiver moves to the oldest retained event; or Closed once the hub is closed and nothing is
//   left for this receiver.
// - Completions are queued on the handler's associated executor, never run inside send(). A wait
//   still pending when its receiver is destroyed, or when the execution context of its handler
//   shuts down, is destroyed without being invoked.
// - try_receive() takes an outcome that is ready now, for callers that drain in a loop.
// - With use_awaitable, an event already published is taken when async_receive() is called and
//   the coroutine goes on without suspending, at most `hub_receive_budget` times in a row.
//
// Where things are: this file has the ring (Core, its Slots) and the receivers' positions;
// event_hub_waits.hpp the type-erased pending waits and how they are completed;
// event_hub_shutdown.hpp the discarding of waits whose execution context shuts down.
//
// Lock order (a lock is only ever taken while holding those before it):
//   ContextWaits::mutex  ->  Core::mutex (the hub lock)  ->  Slot::lock
// Invariants:
// - `tail` changes only under the hub lock; a slot's position and value change together under
//   its slot lock, and whoever sees a slot overwritten also sees the tail that overwrote it.
// - A wait is queued only at the live end (receiver position == tail), and queuing moves the
//   receiver's position to tail + 1: the next send completes it. So one send takes all waits.
// - No handler runs and no allocation happens under any lock; completions are queued after
//   the locks are released.
#pragma once

#include "core/limits.hpp"
#include "server/hub/event_hub_shutdown.hpp"
#include "server/hub/event_hub_waits.hpp"
#include "server/hub/spin_lock.hpp"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/list.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwheel {

template <class T>
class EventHub {
    struct Core;
    struct ReceiverState;
    using WaitOp = hub_waits::WaitOp<T>;
    using WaitList = hub_waits::WaitList<T>;
    template <class Handler>
    using WaitOpFor = hub_waits::WaitOpFor<T, Handler>;
    using ContextWaits = hub_shutdown::ContextWaits<T, ReceiverState>;
    using ContextWaitsService = hub_shutdown::ContextWaitsService<T, ReceiverState>;

public:
    class Sender;
    class Receiver;

    // Smallest power of two holding `per_subscriber_buffer` events, and never below the minimum.
    static std::size_t capacity_for(std::uint64_t per_subscriber_buffer) {
        const std::uint64_t wanted = std::max(per_subscriber_buffer, limits::hub_min_capacity);
        if (wanted > std::numeric_limits<std::size_t>::max() / 2 + 1) {
            throw std::length_error("event hub capacity exceeds the largest power of two");
        }
        return std::bit_ceil(static_cast<std::size_t>(wanted));
    }

    // Allocates every slot now (std::bad_alloc or std::length_error when it cannot), so start-up
    // fails before anything runs. The receiver that comes with the hub exists until dropped.
    static std::pair<Sender, Receiver> create(std::size_t capacity) {
        if (!std::has_single_bit(capacity)) throw std::invalid_argument("event hub capacity must be a power of two");
        Sender sender{std::make_shared<Core>(capacity)};
        Receiver receiver = sender.subscribe();
        return {std::move(sender), std::move(receiver)};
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

        // False when no receiver exists: the event is discarded.
        bool send(T event) const { return core_->send(std::move(event)); }

        Receiver subscribe() const { return Receiver{std::make_unique<ReceiverState>(core_)}; }

        // Position the next sent event takes: where a receiver subscribed now starts.
        std::uint64_t live_end() const noexcept { return core_->tail.load(std::memory_order_acquire); }
        std::size_t capacity() const noexcept { return core_->capacity(); }

    private:
        friend class EventHub;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;

        template <boost::asio::completion_token_for<void(Received<T>)> Token>
        auto async_receive(Token&& token) {
            return boost::asio::async_initiate<Token, void(Received<T>)>(Start{}, token, state_.get());
        }

        // Coroutines skip the round trip through their executor's queue when the event is already
        // published; the budget makes one working through a backlog still let other work run.
        template <class Executor>
        boost::asio::awaitable<Received<T>, Executor> async_receive(boost::asio::use_awaitable_t<Executor> token) {
            if (immediate_budget_ != 0) {
                if (auto ready = state_->take_published()) {
                    --immediate_budget_;
                    return ready_now<Executor>(std::move(*ready));
                }
            }
            immediate_budget_ = limits::hub_receive_budget;
            return boost::asio::async_initiate<boost::asio::use_awaitable_t<Executor>, void(Received<T>)>(
                Start{}, token, state_.get());
        }

        // Position of the next event this receiver takes.
        std::uint64_t position() const noexcept { return state_->next.load(std::memory_order_relaxed); }

        // The next outcome when one is ready now, without waiting: an event already published,
        // a lag report, or Closed once the hub is closed and nothing is left.
        std::optional<Received<T>> try_receive() {
            if (auto ready = state_->take_published()) return ready;
            if (state_->is_closed()) return Received<T>{Closed{}};
            return std::nullopt;
        }

    private:
        struct Start {
            template <class Handler>
            void operator()(Handler handler, ReceiverState* state) const {
                state->start(std::move(handler));
            }
        };

        template <class Executor>
        static boost::asio::awaitable<Received<T>, Executor> ready_now(Received<T> outcome) {
            co_return outcome;
        }

        friend class Sender;
        explicit Receiver(std::unique_ptr<ReceiverState> state) : state_(std::move(state)) {}
        std::unique_ptr<ReceiverState> state_;
        std::uint32_t immediate_budget_ = limits::hub_receive_budget;
    };

private:
    // One retained event; its lock makes copying the handle safe against the overwrite. A cache
    // line each keeps readers of one slot from slowing the writer of the next.
    struct alignas(64) Slot {
        SpinLock lock;
        std::uint64_t position = 0;
        T value{};
    };

    // Waits are queued only at the live end, so one send takes them all: the list is swapped out
    // under the lock and completed after it, and no receiver is touched meanwhile.
    struct Core {
        explicit Core(std::size_t capacity) : mask(capacity - 1), slots(capacity) {}

        std::uint64_t capacity() const { return mask + 1; }
        Slot& slot(std::uint64_t position) { return slots[position & mask]; }

        bool send(T event) {
            WaitList woken;
            std::optional<Received<T>> published;  // what every woken receiver gets a copy of
            T overwritten;                         // released once no lock is held
            {
                std::lock_guard lock(mutex);
                if (receivers == 0) return false;
                const std::uint64_t position = tail.load(std::memory_order_relaxed);
                if (!waiters.empty()) published.emplace(std::in_place_index<0>, event);
                Slot& target = slot(position);
                std::lock_guard slot_lock(target.lock);
                overwritten = std::exchange(target.value, std::move(event));
                target.position = position;
                // Stored under the slot lock: whoever sees the slot overwritten sees this tail.
                tail.store(position + 1, std::memory_order_release);
                woken.swap(waiters);
            }
            if (published) complete_all(woken, *published);
            return true;
        }

        void close() {
            WaitList woken;
            {
                std::lock_guard lock(mutex);
                closed = true;
                woken.swap(waiters);
            }
            complete_all(woken, Closed{});
        }

        static void complete_all(WaitList& ops, const Received<T>& result) {
            while (!ops.empty()) {
                WaitOp& op = ops.front();
                ops.pop_front();
                op.complete(&op, result);
            }
        }

        const std::uint64_t mask;
        std::vector<Slot> slots;  // never resized; its size check keeps a huge capacity from wrapping
        std::atomic<std::uint64_t> tail{0};  // position of the next event to be sent
        std::atomic<std::size_t> senders{1};

        SpinLock mutex;  // guards the fields below, and tail's changes
        std::size_t receivers = 0;
        bool closed = false;
        WaitList waiters;
    };

    struct ReceiverState {
        explicit ReceiverState(std::shared_ptr<Core> hub) : core(std::move(hub)) {
            std::lock_guard lock(core->mutex);
            ++core->receivers;
            next.store(core->tail.load(std::memory_order_relaxed), std::memory_order_relaxed);  // the live end
        }

        ~ReceiverState() {
            WaitOp* op;
            {
                std::lock_guard lock(core->mutex);
                --core->receivers;
                op = take_queued_wait();
            }
            if (op) op->discard(op);
            if (context_waits) context_waits->remove(*this);
        }

        template <class Handler>
        void start(Handler handler) {
            const auto executor = boost::asio::get_associated_executor(handler);
            if (auto ready = take_published()) return hub_waits::queue_completion<T>(hub_waits::queueing(executor), std::move(handler), std::move(*ready));

            watch(boost::asio::query(executor, boost::asio::execution::context));
            WaitOp* op = WaitOpFor<Handler>::create(std::move(handler));
            {
                std::lock_guard lock(core->mutex);
                const std::uint64_t position = core->tail.load(std::memory_order_relaxed);
                if (next.load(std::memory_order_relaxed) == position && !core->closed) {
                    core->waiters.push_back(*op);
                    pending = op;
                    // The send at `position` completes this wait with its event.
                    next.store(position + 1, std::memory_order_relaxed);
                    return;
                }
            }
            // An event came, or the hub closed, since the first look.
            auto ready = take_published();
            op->complete(op, ready ? std::move(*ready) : Received<T>{Closed{}});
        }

        // The outcome at this receiver's position when an event is published there; nothing at
        // the live end (or past it, after a wait that the close completed).
        std::optional<Received<T>> take_published() {
            const std::uint64_t position = next.load(std::memory_order_relaxed);
            if (position >= core->tail.load(std::memory_order_acquire)) return std::nullopt;
            Slot& slot = core->slot(position);
            {
                std::lock_guard lock(slot.lock);
                if (slot.position == position) {
                    next.store(position + 1, std::memory_order_relaxed);
                    return Received<T>{std::in_place_index<0>, slot.value};
                }
            }
            // Overwritten: skip to the oldest retained event.
            const std::uint64_t oldest = core->tail.load(std::memory_order_acquire) - core->capacity();
            next.store(oldest, std::memory_order_relaxed);
            return Received<T>{Lagged{oldest - position}};
        }

        bool is_closed() {
            std::lock_guard lock(core->mutex);
            return core->closed && next.load(std::memory_order_relaxed) >= core->tail.load(std::memory_order_relaxed);
        }

        // Unlinks this receiver's wait if it is still queued, that is when neither a send nor the
        // close has taken it since it was queued. Needs core->mutex.
        WaitOp* take_queued_wait() {
            const std::uint64_t position = core->tail.load(std::memory_order_relaxed);
            if (!pending || next.load(std::memory_order_relaxed) != position + 1 || core->closed) return nullptr;
            core->waiters.erase(core->waiters.iterator_to(*pending));
            next.store(position, std::memory_order_relaxed);
            return std::exchange(pending, nullptr);
        }

        void watch(boost::asio::execution_context& context) {
            if (context_waits && context_waits->context == &context &&
                !context_waits->shut_down.load(std::memory_order_acquire)) {
                return;
            }
            if (context_waits) context_waits->remove(*this);
            context_waits = boost::asio::use_service<ContextWaitsService>(context).waits;
            context_waits->add(*this);
        }

        const std::shared_ptr<Core> core;
        // Position of the next event to take. Atomic only because a shutting-down context reads it.
        std::atomic<std::uint64_t> next{0};
        WaitOp* pending = nullptr;  // the last wait queued; still queued only as take_queued_wait() tells
        std::shared_ptr<ContextWaits> context_waits;
        boost::intrusive::list_member_hook<> context_hook;
    };

};

}  // namespace tarnwheel
