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
// - Completions are posted to the handler's associated executor, never run inside send(). A wait
//   still pending when its receiver is destroyed, or when the execution context of its handler
//   shuts down, is destroyed without being invoked.
#pragma once

#include "core/limits.hpp"

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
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

struct Lagged {
    std::uint64_t missed;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};
struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
};
template <class T>
using Received = std::variant<T, Lagged, Closed>;

template <class T>
class EventHub {
    struct Core;
    struct ReceiverState;
    struct ContextWaits;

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
            return boost::asio::async_initiate<Token, void(Received<T>)>(
                [](auto handler, ReceiverState* state) { state->start(std::move(handler)); }, token, state_.get());
        }

    private:
        friend class Sender;
        explicit Receiver(std::unique_ptr<ReceiverState> state) : state_(std::move(state)) {}
        std::unique_ptr<ReceiverState> state_;
    };

private:
    // One retained event. Its tiny spinlock makes copying the handle safe against the overwrite;
    // it is held for a handle copy or exchange only. A line each keeps neighbours from contending.
    struct alignas(64) Slot {
        std::atomic<bool> locked{false};
        std::uint64_t position = 0;
        T value{};

        void lock() noexcept {
            for (int spins = 0; locked.exchange(true, std::memory_order_acquire); ++spins) {
                while (locked.load(std::memory_order_relaxed)) {
                    if (++spins % 64 == 0) std::this_thread::yield();  // the holder may be preempted
                }
            }
        }
        void unlock() noexcept { locked.store(false, std::memory_order_release); }
    };

    // A pending async_receive: the handler, type-erased, waiting in the hub's list.
    struct WaitOp : boost::intrusive::list_base_hook<> {
        ReceiverState* receiver;                        // cleared with the receiver's `pending`
        void (*complete)(WaitOp*, Received<T> result);  // posts the handler with the result
        void (*discard)(WaitOp*);                       // destroys the handler without invoking it
    };
    using WaitList = boost::intrusive::list<WaitOp, boost::intrusive::constant_time_size<false>>;

    template <class Handler>
    static void post_completion(Handler handler, Received<T> result) {
        const auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
        });
    }

    template <class Handler>
    struct WaitOpFor final : WaitOp {
        using Allocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
            Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaitOpFor>;
        using Traits = std::allocator_traits<Allocator>;

        WaitOpFor(Handler&& h, ReceiverState* receiver)
            : WaitOp{{}, receiver, &WaitOpFor::complete, &WaitOpFor::discard},
              handler(std::move(h)),
              work(boost::asio::get_associated_executor(handler)) {}

        Handler handler;
        // A pending wait keeps the handler's context running, as any asynchronous operation does.
        boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;

        static Allocator allocator_of(const Handler& handler) {
            return Allocator(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
        }

        static WaitOp* create(Handler handler, ReceiverState* receiver) {
            Allocator allocator = allocator_of(handler);
            WaitOpFor* op = Traits::allocate(allocator, 1);
            try {
                Traits::construct(allocator, op, std::move(handler), receiver);
            } catch (...) {
                Traits::deallocate(allocator, op, 1);
                throw;
            }
            return op;
        }

        // Frees the op (before the upcall, so its memory is reused) and hands back the handler.
        static Handler release(WaitOpFor* op) {
            Allocator allocator = allocator_of(op->handler);
            Handler handler(std::move(op->handler));
            Traits::destroy(allocator, op);
            Traits::deallocate(allocator, op, 1);
            return handler;
        }

        static void complete(WaitOp* base, Received<T> result) {
            auto* op = static_cast<WaitOpFor*>(base);
            auto work_until_posted = std::move(op->work);
            post_completion(release(op), std::move(result));
        }

        static void discard(WaitOp* base) { release(static_cast<WaitOpFor*>(base)); }
    };

    static void complete_all(WaitList& ops, const Received<T>& result) {
        while (!ops.empty()) {
            WaitOp& op = ops.front();
            ops.pop_front();
            op.complete(&op, result);
        }
    }

    static void discard_all(WaitList& ops) {
        while (!ops.empty()) {
            WaitOp& op = ops.front();
            ops.pop_front();
            op.discard(&op);
        }
    }

    struct Core {
        explicit Core(std::size_t capacity) : mask(capacity - 1), slots(capacity) {}

        std::uint64_t capacity() const { return mask + 1; }
        Slot& slot(std::uint64_t position) { return slots[position & mask]; }

        bool send(T event) {
            WaitList woken;
            std::optional<T> published;  // the handle every woken receiver gets a copy of
            T overwritten;               // released once no lock is held
            {
                std::lock_guard lock(mutex);
                if (receivers == 0) return false;
                const std::uint64_t position = tail.load(std::memory_order_relaxed);
                if (!waiters.empty()) published.emplace(event);
                Slot& target = slot(position);
                {
                    std::lock_guard slot_lock(target);
                    overwritten = std::exchange(target.value, std::move(event));
                    target.position = position;
                    // Stored under the slot lock: whoever sees the slot overwritten sees this tail.
                    tail.store(position + 1, std::memory_order_release);
                }
                woken.swap(waiters);
                for (WaitOp& op : woken) {
                    op.receiver->next = position + 1;
                    op.receiver->pending = nullptr;
                }
            }
            if (published) complete_all(woken, Received<T>{std::in_place_index<0>, std::move(*published)});
            return true;
        }

        void close() {
            WaitList woken;
            {
                std::lock_guard lock(mutex);
                closed = true;
                woken.swap(waiters);
                for (WaitOp& op : woken) op.receiver->pending = nullptr;
            }
            complete_all(woken, Closed{});
        }

        const std::uint64_t mask;
        std::vector<Slot> slots;  // never resized; its size check keeps a huge capacity from wrapping
        std::atomic<std::uint64_t> tail{0};  // position of the next event to be sent
        std::atomic<std::size_t> senders{1};

        std::mutex mutex;  // guards the fields below, and `next` and `pending` of waiting receivers
        std::size_t receivers = 0;
        bool closed = false;
        WaitList waiters;
    };

    struct ReceiverState {
        explicit ReceiverState(std::shared_ptr<Core> hub) : core(std::move(hub)) {
            std::lock_guard lock(core->mutex);
            ++core->receivers;
            next = core->tail.load(std::memory_order_relaxed);  // the live end: nothing sent before
        }

        ~ReceiverState() {
            WaitOp* op;
            {
                std::lock_guard lock(core->mutex);
                --core->receivers;
                op = std::exchange(pending, nullptr);
                if (op) core->waiters.erase(core->waiters.iterator_to(*op));
            }
            if (op) op->discard(op);
            if (context_waits) context_waits->remove(*this);
        }

        template <class Handler>
        void start(Handler handler) {
            if (auto ready = take_published()) return post_completion(std::move(handler), std::move(*ready));

            const auto executor = boost::asio::get_associated_executor(handler);
            watch(boost::asio::query(executor, boost::asio::execution::context));
            WaitOp* op = WaitOpFor<Handler>::create(std::move(handler), this);
            {
                std::lock_guard lock(core->mutex);
                if (next == core->tail.load(std::memory_order_relaxed) && !core->closed) {
                    core->waiters.push_back(*op);
                    pending = op;
                    return;
                }
            }
            // An event came, or the hub closed, since the first look.
            auto ready = take_published();
            op->complete(op, ready ? std::move(*ready) : Received<T>{Closed{}});
        }

        // The outcome at this receiver's position when an event is published there; nothing when
        // it is at the live end.
        std::optional<Received<T>> take_published() {
            if (next == core->tail.load(std::memory_order_acquire)) return std::nullopt;
            Slot& slot = core->slot(next);
            {
                std::lock_guard lock(slot);
                if (slot.position == next) {
                    ++next;
                    return Received<T>{std::in_place_index<0>, slot.value};
                }
            }
            // Overwritten: skip to the oldest retained event.
            const std::uint64_t oldest = core->tail.load(std::memory_order_acquire) - core->capacity();
            return Received<T>{Lagged{oldest - std::exchange(next, oldest)}};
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
        std::uint64_t next = 0;     // position of the next event to take
        WaitOp* pending = nullptr;  // guarded by core->mutex
        std::shared_ptr<ContextWaits> context_waits;
        boost::intrusive::list_member_hook<> context_hook;
    };

    // The receivers that waited with handlers of one execution context. When the context shuts
    // down it destroys their pending waits, as it destroys its own pending operations; this
    // outlives the context as long as a receiver still refers to it.
    struct ContextWaits {
        explicit ContextWaits(const boost::asio::execution_context& context) : context(&context) {}

        void add(ReceiverState& receiver) {
            std::lock_guard lock(mutex);
            receivers.push_back(receiver);
        }
        void remove(ReceiverState& receiver) {
            std::lock_guard lock(mutex);
            receivers.erase(receivers.iterator_to(receiver));
        }

        void shutdown() {
            WaitList abandoned;
            {
                std::lock_guard lock(mutex);
                shut_down.store(true, std::memory_order_release);
                for (ReceiverState& receiver : receivers) {
                    std::lock_guard core_lock(receiver.core->mutex);
                    if (WaitOp* op = std::exchange(receiver.pending, nullptr)) {
                        receiver.core->waiters.erase(receiver.core->waiters.iterator_to(*op));
                        abandoned.push_back(*op);
                    }
                }
            }
            discard_all(abandoned);  // may destroy receivers, which remove themselves
        }

        const boost::asio::execution_context* const context;
        std::atomic<bool> shut_down{false};
        std::mutex mutex;
        boost::intrusive::list<
            ReceiverState,
            boost::intrusive::member_hook<ReceiverState, boost::intrusive::list_member_hook<>, &ReceiverState::context_hook>>
            receivers;
    };

    class ContextWaitsService : public boost::asio::execution_context::service {
    public:
        static inline boost::asio::execution_context::id id;

        explicit ContextWaitsService(boost::asio::execution_context& context)
            : service(context), waits(std::make_shared<ContextWaits>(context)) {}

        const std::shared_ptr<ContextWaits> waits;

    private:
        void shutdown() override { waits->shutdown(); }
    };
};

}  // namespace tarnwheel
