#include "server/hub/event_hub.hpp"
#include "tests/support/in_order_reader.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

// The tests number the events: event n carries n.
using Hub = EventHub<std::uint64_t>;

Hub::Handle event(std::uint64_t number) { return std::make_shared<const std::uint64_t>(number); }

// A reader whose wake-ups are only counted.
struct CountingReader {
    explicit CountingReader(const Hub::Sender& sender) : reader(sender.subscribe([this] { ++wakes; })) {}
    int wakes = 0;
    Hub::Reader reader;
};

// The buffer (never below the minimum), and beyond it the history kept for resuming subscribers.
TEST(EventHubCapacity, SmallestPowerOfTwoNotBelowMinimum) {
    const struct {
        std::uint64_t buffer;
        std::uint64_t history;
        std::size_t capacity;
    } cases[] = {{0, 0, 1024},    {1, 0, 1024},      {1000, 0, 1024},   {1024, 0, 1024}, {1025, 0, 2048},
                 {5000, 0, 8192}, {1000, 1, 2048},   {0, 1024, 2048},   {4096, 4096, 8192},
                 {1000, 100000, 131072}};
    for (const auto& c : cases) {
        EXPECT_EQ(Hub::capacity_for(c.buffer, c.history), c.capacity) << c.buffer << " + " << c.history;
    }
}

TEST(EventHubCapacity, UnallocatableCapacityThrowsBeforeAnythingRuns) {
    EXPECT_THROW(Hub::capacity_for(std::numeric_limits<std::uint64_t>::max()), std::length_error);
    EXPECT_THROW(Hub::capacity_for(1024, std::numeric_limits<std::uint64_t>::max()), std::length_error);
    EXPECT_THROW(Hub::capacity_for(std::uint64_t{1} << 63, 1), std::length_error);
    EXPECT_EQ(Hub::capacity_for(std::uint64_t{1} << 63), std::size_t{1} << 63);
    EXPECT_THROW(Hub::create(Hub::capacity_for((std::uint64_t{1} << 62) + 1)), std::length_error);
}

TEST(EventHub, SendWithoutReaderIsDiscarded) {
    auto sender = Hub::create(1024);
    EXPECT_FALSE(sender.send(event(0)));
    EXPECT_EQ(sender.live_end(), 0u);
    {
        CountingReader reader{sender};
        EXPECT_TRUE(sender.send(event(1)));
        EXPECT_EQ(sender.live_end(), 1u);
    }
    EXPECT_FALSE(sender.send(event(2)));
    EXPECT_EQ(sender.live_end(), 1u);
}

TEST(EventHub, ReaderSeesEventsByPositionFromTheLiveEnd) {
    auto sender = Hub::create(1024);
    CountingReader first{sender};
    for (std::uint64_t n = 0; n < 5; ++n) sender.send(event(n));

    CountingReader second{sender};
    const std::uint64_t start = second.reader.live_end();  // where a subscriber starting now begins
    EXPECT_EQ(start, 5u);
    sender.send(event(5));
    sender.send(event(6));

    const Hub::View view{second.reader};
    EXPECT_EQ(view.end(), 7u);
    EXPECT_FALSE(view.closed());
    for (std::uint64_t position = start; position < view.end(); ++position) {
        ASSERT_NE(view.at(position), nullptr);
        EXPECT_EQ(*view.at(position), position);
        EXPECT_EQ(view.lost(position), 0u);
    }
    EXPECT_EQ(view.lost(view.end()), 0u);  // not yet published is not lost
}

TEST(EventHub, LostCountsExactlyTheOverwrittenEvents) {
    // With C + k events sent since a position, k of them are lost to it, and reading goes on with
    // the oldest retained event, the one at position + k.
    constexpr std::size_t capacity = 1024;
    for (const std::uint64_t extra : {0u, 1u, 3u, 1024u, 5000u}) {
        SCOPED_TRACE(extra);
        auto sender = Hub::create(capacity);
        CountingReader reader{sender};
        sender.send(event(0));  // the reader's position is not 0, to catch off-by-base mistakes
        const std::uint64_t position = reader.reader.live_end();
        for (std::uint64_t n = 0; n < capacity + extra; ++n) sender.send(event(position + n));

        const Hub::View view{reader.reader};
        EXPECT_EQ(view.lost(position), extra);
        EXPECT_EQ(view.at(position) == nullptr, extra != 0);
        const std::uint64_t oldest = position + extra;
        EXPECT_EQ(view.lost(oldest), 0u);
        ASSERT_NE(view.at(oldest), nullptr);
        EXPECT_EQ(*view.at(oldest), oldest);
        EXPECT_EQ(*view.at(view.end() - 1), position + capacity + extra - 1);
    }
}

// What an upgrade in place carries on: from the position asked for, or from the oldest retained
// when that one is gone, to the newest, each event once and in order.
TEST(EventHub, RetainedFromAPositionToTheNewest) {
    constexpr std::size_t capacity = 1024;
    const struct {
        std::uint64_t sent;  // events sent, event n at position n
        std::uint64_t from;
        std::uint64_t first;  // the first event expected; through the newest
    } cases[] = {
        {0, 0, 0},       {10, 0, 0},        {10, 4, 4},         {10, 9, 9},           {10, 10, 10},
        {10, 11, 10},    {capacity, 0, 0},  {1500, 0, 476},     {1500, 475, 476},     {1500, 476, 476},
        {1500, 477, 477}, {1500, 1499, 1499}, {1500, 1500, 1500}, {1500, 1 << 20, 1500}, {5000, 0, 3976},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " sent, from " + std::to_string(c.from));
        auto sender = Hub::create(capacity);
        EXPECT_FALSE(sender.send(event(99)));  // discarded: it takes no position
        CountingReader reader{sender};
        for (std::uint64_t n = 0; n < c.sent; ++n) sender.send(event(n));
        std::vector<std::uint64_t> numbers;
        for (const auto& handle : sender.retained(c.from)) numbers.push_back(*handle);
        std::vector<std::uint64_t> expected;
        for (std::uint64_t n = c.first; n < c.sent; ++n) expected.push_back(n);
        EXPECT_EQ(numbers, expected);
    }
}

TEST(EventHub, ClosedAfterLastSenderWithRetainedEventsStillReadable) {
    std::optional<Hub::Sender> sender{Hub::create(1024)};
    CountingReader reader{*sender};
    reader.reader.rearm();
    {
        const Hub::Sender copy = *sender;
        copy.send(event(0));
        copy.send(event(1));
    }
    {
        const Hub::View view{reader.reader};
        EXPECT_FALSE(view.closed());  // a copy of the sender is gone, not the last one
    }
    const int wakes_before = reader.wakes;
    reader.reader.rearm();
    sender.reset();
    EXPECT_EQ(reader.wakes, wakes_before + 1);  // the close wakes the reader

    const Hub::View view{reader.reader};
    EXPECT_TRUE(view.closed());
    EXPECT_EQ(view.end(), 2u);
    ASSERT_NE(view.at(1), nullptr);
    EXPECT_EQ(*view.at(1), 1u);
}

TEST(EventHub, WakesOncePerRearmAndNeverBeforeTheFirst) {
    auto sender = Hub::create(1024);
    CountingReader reader{sender};
    sender.send(event(0));
    EXPECT_EQ(reader.wakes, 0) << "a new reader runs its first turn itself";

    reader.reader.rearm();
    for (std::uint64_t n = 1; n < 10; ++n) sender.send(event(n));
    EXPECT_EQ(reader.wakes, 1) << "one wake-up for a burst";

    reader.reader.rearm();
    EXPECT_EQ(reader.wakes, 1);
    sender.send(event(10));
    EXPECT_EQ(reader.wakes, 2);
}

TEST(EventHub, AnOpenViewKeepsWhatItYieldedThroughOverwrites) {
    constexpr std::size_t capacity = 1024;
    auto sender = Hub::create(capacity);
    CountingReader reader{sender};
    auto zero = event(0);
    const std::weak_ptr<const std::uint64_t> first = zero;
    sender.send(std::move(zero));
    {
        const Hub::View view{reader.reader};
        const std::uint64_t* yielded = view.at(0);
        ASSERT_NE(yielded, nullptr);
        for (std::uint64_t n = 1; n <= capacity; ++n) sender.send(event(n));  // overwrites position 0

        EXPECT_EQ(view.at(0), nullptr);
        EXPECT_EQ(view.lost(0), 1u);
        EXPECT_EQ(*yielded, 0u);
        EXPECT_FALSE(first.expired()) << "freed while a View pinned it";
    }
    // Once the View is closed, the next send releases what was kept aside.
    EXPECT_FALSE(first.expired());
    sender.send(event(capacity + 1));
    EXPECT_TRUE(first.expired());
}

// What one reader of the stress test saw, checked as it goes.
struct Tally {
    std::uint64_t read = 0;
    std::uint64_t lost_events = 0;
    std::uint64_t lag_reports = 0;
    bool saw_close = false;
    bool in_order = true;
    bool slow = false;

    void take(const std::uint64_t& number, std::uint64_t position) {
        in_order = in_order && number == position;
        ++read;
        if (slow && read % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void lost(std::uint64_t count) {
        lost_events += count;
        ++lag_reports;
    }
    void closed() { saw_close = true; }
};
using StrandReader = test::InOrderReader<std::uint64_t, Tally>;

// A producer thread and several io_context threads; readers join mid-stream and some are slow
// and lose events. Each checks the numbers it read against their positions, with exact
// accounting of what it lost, while the producer overwrites what it is reading.
TEST(EventHubStress, EveryReaderAccountsForEverySentEvent) {
    constexpr std::size_t capacity = 64;
    constexpr std::uint64_t events = 20000;
    constexpr std::uint64_t subscribe_every = 2000;
    constexpr unsigned io_threads = 3;

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([&io] { io.run(); });

    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::unique_ptr<StrandReader>> readers;
    {
        auto sender = Hub::create(capacity);
        for (std::uint64_t n = 0; n < events; ++n) {
            if (n % subscribe_every == 0) {
                for (const bool slow : {false, true}) {
                    auto& tally = *tallies.emplace_back(std::make_unique<Tally>());
                    tally.slow = slow;
                    readers.push_back(std::make_unique<StrandReader>(io, sender, tally));
                }
            }
            EXPECT_TRUE(sender.send(event(n)));
            if (n % 64 == 0) std::this_thread::yield();  // let the fast readers keep up
        }
    }  // the last sender goes: every reader is woken and sees the hub closed

    work.reset();
    for (auto& thread : threads) thread.join();

    std::uint64_t total_lag_reports = 0;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        const Tally& tally = *tallies[i];
        const std::uint64_t start = readers[i]->start();
        SCOPED_TRACE(testing::Message() << "subscribed at " << start);
        EXPECT_TRUE(tally.in_order);
        EXPECT_TRUE(tally.saw_close);
        EXPECT_EQ(tally.read + tally.lost_events, events - start);
        total_lag_reports += tally.lag_reports;
    }
    EXPECT_GT(total_lag_reports, 0u) << "slow readers should have lost events";
}

}  // namespace
}  // namespace tarnwheel
