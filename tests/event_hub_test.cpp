#include "server/hub/event_hub.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;

// The program sends shared handles; the tests number the events.
using Event = std::shared_ptr<const std::uint64_t>;
using Hub = EventHub<Event>;

Event event(std::uint64_t number) { return std::make_shared<const std::uint64_t>(number); }

// One receive whose handler runs on `io`; `outcome` is set once the handler has run.
struct Probe {
    std::optional<Received<Event>> outcome;

    void start(Hub::Receiver& receiver, asio::io_context& io) {
        outcome.reset();
        receiver.async_receive(asio::bind_executor(io, [this](Received<Event> received) { outcome = received; }));
    }
};

// Runs one receive to completion, or reports that it is still waiting (and leaves it pending).
std::optional<Received<Event>> receive_now(Hub::Receiver& receiver, asio::io_context& io, Probe& probe) {
    probe.start(receiver, io);
    io.restart();
    io.poll();
    return probe.outcome;
}

std::uint64_t number_of(const std::optional<Received<Event>>& outcome) {
    if (!outcome || !std::holds_alternative<Event>(*outcome)) {
        ADD_FAILURE() << "expected an event";
        return ~std::uint64_t{0};
    }
    return *std::get<Event>(*outcome);
}

TEST(EventHubCapacity, SmallestPowerOfTwoNotBelowMinimum) {
    const struct {
        std::uint64_t buffer;
        std::size_t capacity;
    } cases[] = {{0, 1024}, {1, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {5000, 8192}};
    for (const auto& c : cases) EXPECT_EQ(Hub::capacity_for(c.buffer), c.capacity) << c.buffer;
}

TEST(EventHubCapacity, UnallocatableCapacityThrowsBeforeAnythingRuns) {
    EXPECT_THROW(Hub::capacity_for(std::numeric_limits<std::uint64_t>::max()), std::length_error);
    EXPECT_EQ(Hub::capacity_for(std::uint64_t{1} << 63), std::size_t{1} << 63);
    EXPECT_THROW(Hub::create(Hub::capacity_for((std::uint64_t{1} << 62) + 1)), std::length_error);
    EXPECT_THROW(Hub::create(1000), std::invalid_argument);
}

TEST(EventHub, SendWithoutReceiverIsDiscarded) {
    asio::io_context io;
    Probe probe;
    auto [sender, first] = Hub::create(1024);
    { [[maybe_unused]] auto dropped = std::move(first); }
    EXPECT_FALSE(sender.send(event(1)));

    auto receiver = sender.subscribe();
    EXPECT_TRUE(sender.send(event(2)));
    EXPECT_EQ(number_of(receive_now(receiver, io, probe)), 2u);  // the discarded event left no trace
    EXPECT_FALSE(receive_now(receiver, io, probe));
}

TEST(EventHub, SubscriberStartsAtTheLiveEnd) {
    asio::io_context io;
    Probe probe;
    auto [sender, early] = Hub::create(1024);
    sender.send(event(1));
    sender.send(event(2));
    auto late = sender.subscribe();
    sender.send(event(3));

    EXPECT_EQ(number_of(receive_now(late, io, probe)), 3u);
    EXPECT_FALSE(receive_now(late, io, probe));
    Probe early_probe;
    for (std::uint64_t n : {1, 2, 3}) EXPECT_EQ(number_of(receive_now(early, io, early_probe)), n);
}

TEST(EventHub, LagReportCountsExactlyTheOverwrittenEvents) {
    // C + k events since the receiver's position give Lagged{k}, then the oldest retained event.
    const struct {
        std::size_t capacity;
        std::uint64_t taken_first;  // events received before falling behind
        std::uint64_t extra;        // k
    } cases[] = {{1024, 0, 1}, {1024, 0, 5}, {1024, 3, 1000}, {1024, 0, 3000}, {1, 0, 1}, {4, 2, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " taken " << c.taken_first << " k " << c.extra);
        asio::io_context io;
        Probe probe;
        auto [sender, receiver] = Hub::create(c.capacity);
        std::uint64_t sent = 0;
        for (; sent < c.taken_first; ++sent) sender.send(event(sent));
        for (std::uint64_t n = 0; n < c.taken_first; ++n) EXPECT_EQ(number_of(receive_now(receiver, io, probe)), n);

        const std::uint64_t position = sent;
        for (; sent < position + c.capacity + c.extra; ++sent) sender.send(event(sent));
        auto lag = receive_now(receiver, io, probe);
        ASSERT_TRUE(lag && std::holds_alternative<Lagged>(*lag));
        EXPECT_EQ(std::get<Lagged>(*lag), Lagged{c.extra});
        for (std::uint64_t n = position + c.extra; n < sent; ++n) {
            EXPECT_EQ(number_of(receive_now(receiver, io, probe)), n);
        }
        EXPECT_FALSE(receive_now(receiver, io, probe));
    }
}

TEST(EventHub, ClosedAfterLastSenderOnceRetainedEventsAreTaken) {
    asio::io_context io;
    Probe probe;
    auto [sender, receiver] = Hub::create(1024);
    sender.send(event(1));
    auto copy = std::optional<Hub::Sender>(sender);
    { [[maybe_unused]] auto last_but_one = std::move(sender); }
    copy->send(event(2));
    EXPECT_EQ(number_of(receive_now(receiver, io, probe)), 1u);
    EXPECT_EQ(number_of(receive_now(receiver, io, probe)), 2u);
    EXPECT_FALSE(receive_now(receiver, io, probe)) << "a sender copy keeps the hub open";  // leaves a wait

    copy.reset();
    io.restart();
    io.poll();
    EXPECT_EQ(probe.outcome, Received<Event>{Closed{}});
    EXPECT_EQ(receive_now(receiver, io, probe), Received<Event>{Closed{}});
    EXPECT_EQ(receive_now(receiver, io, probe), Received<Event>{Closed{}});
}

TEST(EventHub, TryReceiveTakesOnlyWhatIsReadyNow) {
    auto [sender, receiver] = Hub::create(1024);
    EXPECT_EQ(sender.capacity(), 1024u);
    EXPECT_EQ(receiver.position(), sender.live_end());
    EXPECT_FALSE(receiver.try_receive());  // the live end: nothing yet

    for (std::uint64_t i = 0; i < 1024 + 3; ++i) sender.send(event(i));
    EXPECT_EQ(sender.live_end(), receiver.position() + 1024 + 3);
    const auto lagged = receiver.try_receive();
    ASSERT_TRUE(lagged);
    EXPECT_EQ(*lagged, Received<Event>{Lagged{3}});
    EXPECT_EQ(number_of(receiver.try_receive()), 3u);  // the oldest retained

    { [[maybe_unused]] auto last = std::move(sender); }
    for (std::uint64_t i = 4; i < 1024 + 3; ++i) EXPECT_EQ(number_of(receiver.try_receive()), i);
    EXPECT_EQ(receiver.try_receive(), std::optional<Received<Event>>{Closed{}});
}

TEST(EventHub, PendingReceiveResumesOnItsOwnExecutorAfterSendOrClose) {
    for (bool by_close : {false, true}) {
        SCOPED_TRACE(by_close ? "close" : "send");
        asio::io_context io;
        Probe probe;
        auto [sender, receiver] = Hub::create(1024);
        auto hub = std::optional<Hub::Sender>(std::move(sender));
        EXPECT_FALSE(receive_now(receiver, io, probe));

        if (by_close) {
            hub.reset();
        } else {
            std::thread([&] { hub->send(event(7)); }).join();
        }
        EXPECT_FALSE(probe.outcome) << "never completed inside send or close";
        io.restart();
        io.poll();
        ASSERT_TRUE(probe.outcome);
        if (by_close) {
            EXPECT_EQ(*probe.outcome, Received<Event>{Closed{}});
        } else {
            EXPECT_EQ(number_of(probe.outcome), 7u);
        }
    }
}

// Records whether a handler ran and when it was destroyed.
struct Sentinel {
    std::shared_ptr<int> alive = std::make_shared<int>();
    bool invoked = false;

    auto handler(asio::io_context& io) {
        return asio::bind_executor(io, [this, token = alive](Received<Event>) { invoked = true; });
    }
};

TEST(EventHub, ReceiverDestroyedWhileWaitingDropsItsHandlerUninvoked) {
    asio::io_context io;
    auto [sender, first] = Hub::create(1024);
    Sentinel sentinel;
    std::weak_ptr<int> handler_alive = sentinel.alive;
    {
        auto receiver = std::move(first);
        receiver.async_receive(sentinel.handler(io));
        sentinel.alive.reset();
        EXPECT_FALSE(handler_alive.expired());
    }
    EXPECT_TRUE(handler_alive.expired());
    EXPECT_FALSE(sender.send(event(1))) << "the receiver is gone";
    io.poll();
    EXPECT_FALSE(sentinel.invoked);
}

// A session-like coroutine: holds its receiver in its frame and counts what it takes.
asio::awaitable<void> consume(Hub::Receiver receiver, std::shared_ptr<int> /*frame_alive*/, int* taken) {
    for (;;) {
        auto outcome = co_await receiver.async_receive(asio::use_awaitable);
        if (!std::holds_alternative<Event>(outcome)) co_return;
        ++*taken;
    }
}

TEST(EventHub, ContextDestroyedWhileCoroutineWaitsDestroysItsFrame) {
    // Whatever goes first, nothing touches freed memory (checked under the sanitizers).
    enum class First { context, hub_then_context };
    for (First first : {First::context, First::hub_then_context}) {
        auto io = std::make_optional<asio::io_context>();
        auto [sender, receiver] = Hub::create(1024);
        auto hub = std::optional<Hub::Sender>(std::move(sender));
        auto frame_alive = std::make_shared<int>();
        std::weak_ptr<int> watch = frame_alive;
        int taken = 0;
        asio::co_spawn(*io, consume(std::move(receiver), std::move(frame_alive), &taken), asio::detached);
        hub->send(event(1));
        io->poll();  // takes the event, then waits in the hub
        EXPECT_EQ(taken, 1);
        EXPECT_FALSE(watch.expired());

        if (first == First::hub_then_context) hub.reset();  // queues the Closed completion, not run
        io.reset();
        EXPECT_TRUE(watch.expired()) << "the waiting frame, and its receiver, went with the context";
        EXPECT_EQ(taken, 1);
        if (hub) {
            EXPECT_FALSE(hub->send(event(2)));
        }
    }
}

TEST(EventHub, ContextDestroyedBeforeWaitingReceiver) {
    auto io = std::make_optional<asio::io_context>();
    auto [sender, receiver] = Hub::create(1024);
    Sentinel sentinel;
    std::weak_ptr<int> handler_alive = sentinel.alive;
    receiver.async_receive(sentinel.handler(*io));
    sentinel.alive.reset();
    io.reset();
    EXPECT_TRUE(handler_alive.expired()) << "the context's shutdown destroyed the pending handler";
    EXPECT_FALSE(sentinel.invoked);

    // The receiver itself lives on, at the position it waited at.
    EXPECT_TRUE(sender.send(event(1)));
    asio::io_context next_io;
    Probe probe;
    EXPECT_EQ(number_of(receive_now(receiver, next_io, probe)), 1u);
}

TEST(EventHub, PendingReceiveKeepsItsContextRunning) {
    asio::io_context io;
    Probe probe;
    auto [sender, receiver] = Hub::create(1024);
    probe.start(receiver, io);
    io.poll();
    EXPECT_FALSE(io.stopped()) << "a context with a pending receive still has work";
    sender.send(event(5));
    io.poll();
    EXPECT_EQ(number_of(probe.outcome), 5u);
}

// Takes events until the hub closes; `taken` is read by a handler queued alongside.
asio::awaitable<void> drain(Hub::Receiver receiver, std::uint64_t* taken) {
    for (;;) {
        auto outcome = co_await receiver.async_receive(asio::use_awaitable);
        if (!std::holds_alternative<Event>(outcome)) co_return;
        ++*taken;
    }
}

TEST(EventHub, CoroutineWorkingThroughBacklogLetsOtherWorkRunAfterBudget) {
    asio::io_context io;
    auto [sender, receiver] = Hub::create(1024);
    const std::uint64_t backlog = 3 * limits::hub_receive_budget;
    for (std::uint64_t n = 0; n < backlog; ++n) sender.send(event(n));
    std::uint64_t taken = 0;
    std::vector<std::uint64_t> seen_by_others;
    asio::co_spawn(io, drain(std::move(receiver), &taken), asio::detached);
    asio::post(io, [&] {
        seen_by_others.push_back(taken);
        asio::post(io, [&] { seen_by_others.push_back(taken); });
    });
    { [[maybe_unused]] auto closing = std::move(sender); }
    io.run();
    EXPECT_EQ(taken, backlog);
    // The coroutine took a budget's worth without suspending, then yielded once per budget.
    EXPECT_EQ(seen_by_others, (std::vector<std::uint64_t>{limits::hub_receive_budget, 2 * limits::hub_receive_budget + 1}));
}

// What one consumer of the stress test saw, checked as it goes.
struct Tally {
    std::uint64_t start = 0;  // position of the first event sent after subscribing
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    std::uint64_t lag_reports = 0;
    bool closed = false;
    bool in_order = true;
    bool slow = false;
    std::uint64_t leave_after = 0;  // 0: stay until closed

    // Accounts for one outcome; false once the consumer stops.
    bool record(const Received<Event>& outcome) {
        const std::uint64_t expected = start + received + lagged;
        if (const auto* lag = std::get_if<Lagged>(&outcome)) {
            in_order = in_order && lag->missed > 0;
            lagged += lag->missed;
            ++lag_reports;
            return true;
        }
        if (std::holds_alternative<Closed>(outcome)) {
            closed = true;
            return false;
        }
        in_order = in_order && *std::get<Event>(outcome) == expected;
        ++received;
        if (slow && received % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return leave_after == 0 || received < leave_after;
    }
};

asio::awaitable<void> consume(Hub::Receiver receiver, Tally* tally) {
    for (;;) {
        auto outcome = co_await receiver.async_receive(asio::use_awaitable);
        if (!tally->record(outcome)) co_return;
    }
}

// The same with a plain handler that re-arms itself.
struct CallbackConsumer {
    Hub::Receiver receiver;
    Tally* tally;
    asio::strand<asio::io_context::executor_type> strand;

    static void arm(std::shared_ptr<CallbackConsumer> self) {
        auto& receiver = self->receiver;
        const auto strand = self->strand;
        receiver.async_receive(asio::bind_executor(strand, [self = std::move(self)](Received<Event> outcome) mutable {
            if (self->tally->record(outcome)) arm(std::move(self));
        }));
    }
};

// Producer thread and several io_context threads; receivers join mid-stream, some are slow and
// lag, some leave early. Each checks it saw increasing event numbers with exact gap accounting.
TEST(EventHubStress, EveryReceiverAccountsForEverySentEvent) {
    constexpr std::size_t capacity = 64;
    constexpr std::uint64_t events = 20000;
    constexpr std::uint64_t subscribe_every = 400;
    constexpr unsigned io_threads = 3;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

    std::vector<std::unique_ptr<Tally>> tallies;
    {
        // The first receiver never receives: it keeps every send effective, so event n is sent
        // at position n.
        auto [sender, keeper] = Hub::create(capacity);
        for (std::uint64_t n = 0; n < events; ++n) {
            if (n % subscribe_every == 0) {
                enum Kind { fast, slow, leaving, callback, kinds };
                for (int kind = 0; kind < kinds; ++kind) {
                    auto& tally = tallies.emplace_back(std::make_unique<Tally>());
                    tally->start = n;
                    tally->slow = kind == slow;
                    tally->leave_after = kind == leaving ? 50 + n % 300 : 0;
                    if (kind == callback) {
                        CallbackConsumer::arm(std::make_shared<CallbackConsumer>(
                            CallbackConsumer{sender.subscribe(), tally.get(), asio::make_strand(io)}));
                    } else {
                        asio::co_spawn(asio::make_strand(io), consume(sender.subscribe(), tally.get()), asio::detached);
                    }
                }
            }
            EXPECT_TRUE(sender.send(event(n)));
            if (n % 64 == 0) std::this_thread::yield();  // let the fast consumers keep up
        }
    }  // the last sender goes: every remaining consumer drains and sees Closed

    work.reset();
    for (auto& thread : threads) thread.join();

    std::uint64_t total_lag_reports = 0;
    for (const auto& tally : tallies) {
        SCOPED_TRACE(testing::Message() << "subscribed at " << tally->start);
        EXPECT_TRUE(tally->in_order);
        if (tally->leave_after != 0) {
            EXPECT_LE(tally->received + tally->lagged, events - tally->start);
            continue;
        }
        EXPECT_TRUE(tally->closed);
        EXPECT_EQ(tally->received + tally->lagged, events - tally->start);
        total_lag_reports += tally->lag_reports;
    }
    EXPECT_GT(total_lag_reports, 0u) << "slow consumers should have lagged";
}

}  // namespace
}  // namespace tarnwheel
