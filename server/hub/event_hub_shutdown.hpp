// Shutdown handling of the event hub: when an execution context shuts down, it destroys the
// hub waits whose handlers belong to it, as it destroys its own pending operations.
#pragma once

#include "server/hub/event_hub_waits.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace tarnwheel::hub_shutdown {

// The receivers that waited with handlers of one execution context. When the context shuts
// down it destroys their pending waits, as it destroys its own pending operations; this
// outlives the context as long as a receiver still refers to it.
template <class T, class ReceiverState>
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
        hub_waits::WaitList<T> abandoned;
        {
            std::lock_guard lock(mutex);
            shut_down.store(true, std::memory_order_release);
            for (ReceiverState& receiver : receivers) {
                std::lock_guard core_lock(receiver.core->mutex);
                if (hub_waits::WaitOp<T>* op = receiver.take_queued_wait()) abandoned.push_back(*op);
            }
        }
        hub_waits::discard_all<T>(abandoned);  // may destroy receivers, which remove themselves
    }

    const boost::asio::execution_context* const context;
    std::atomic<bool> shut_down{false};
    std::mutex mutex;
    boost::intrusive::list<
        ReceiverState,
        boost::intrusive::member_hook<ReceiverState, boost::intrusive::list_member_hook<>, &ReceiverState::context_hook>>
        receivers;
};

template <class T, class ReceiverState>
class ContextWaitsService : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    explicit ContextWaitsService(boost::asio::execution_context& context)
        : service(context), waits(std::make_shared<ContextWaits<T, ReceiverState>>(context)) {}

    const std::shared_ptr<ContextWaits<T, ReceiverState>> waits;

private:
    void shutdown() override { waits->shutdown(); }
};

}  // namespace tarnwheel::hub_shutdown
