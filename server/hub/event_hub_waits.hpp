// The event hub's outcomes and its pending waits: a receive that cannot complete yet is kept,
// type-erased, in the hub's list until a send or the close completes it, or until it is
// discarded (its receiver destroyed, or its handler's execution context shut down).
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/require.hpp>
#include <boost/intrusive/list.hpp>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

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

namespace hub_waits {

// A pending async_receive: the handler, type-erased, waiting in the hub's list.
template <class T>
struct WaitOp : boost::intrusive::list_base_hook<> {
    void (*complete)(WaitOp*, Received<T> result);  // queues the handler with the result
    void (*discard)(WaitOp*);                       // destroys the handler without invoking it
};
template <class T>
using WaitList = boost::intrusive::list<WaitOp<T>, boost::intrusive::constant_time_size<false>>;

// Completions are queued on the handler's executor: never run inline, and marked as a
// continuation, so that those queued by a handler running on the context (a receive finding
// its event published, or a send waking receivers) reach the shared queue together when that
// handler returns, instead of one locked push each.
template <class Executor>
auto queueing(const Executor& executor) {
    namespace execution = boost::asio::execution;
    return boost::asio::prefer(boost::asio::require(executor, execution::blocking.never),
                               execution::relationship.continuation);
}

template <class T, class Executor, class Handler>
void queue_completion(const Executor& executor, Handler handler, Received<T> result) {
    executor.execute([handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
    });
}

template <class T, class Handler>
struct WaitOpFor final : WaitOp<T> {
    using Allocator = typename std::allocator_traits<boost::asio::associated_allocator_t<
        Handler, boost::asio::recycling_allocator<void>>>::template rebind_alloc<WaitOpFor>;
    using Traits = std::allocator_traits<Allocator>;

    explicit WaitOpFor(Handler&& h)
        : WaitOp<T>{{}, &WaitOpFor::complete, &WaitOpFor::discard},
          handler(std::move(h)),
          executor(boost::asio::prefer(queueing(boost::asio::get_associated_executor(handler)),
                                       boost::asio::execution::outstanding_work.tracked)) {}

    Handler handler;
    // Tracks work: a pending wait keeps the handler's context running, as any asynchronous
    // operation does.
    std::decay_t<decltype(boost::asio::prefer(queueing(std::declval<boost::asio::associated_executor_t<Handler>>()),
                                              boost::asio::execution::outstanding_work.tracked))>
        executor;

    static Allocator allocator_of(const Handler& handler) {
        return Allocator(boost::asio::get_associated_allocator(handler, boost::asio::recycling_allocator<void>()));
    }

    static WaitOp<T>* create(Handler handler) {
        Allocator allocator = allocator_of(handler);
        WaitOpFor* op = Traits::allocate(allocator, 1);
        try {
            Traits::construct(allocator, op, std::move(handler));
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

    static void complete(WaitOp<T>* base, Received<T> result) {
        auto* op = static_cast<WaitOpFor*>(base);
        const auto executor = std::move(op->executor);  // the work is held until the completion is queued
        queue_completion<T>(executor, release(op), std::move(result));
    }

    static void discard(WaitOp<T>* base) { release(static_cast<WaitOpFor*>(base)); }
};

template <class T>
void discard_all(WaitList<T>& ops) {
    while (!ops.empty()) {
        WaitOp<T>& op = ops.front();
        ops.pop_front();
        op.discard(&op);
    }
}

}  // namespace hub_waits
}  // namespace tarnwheel
