/*
 * Tests the metric registry and the server metrics built on it, through the text that encode()
 * returns and the addresses that lookups return. The registry tests make a Registry of their own,
 * so values start from zero and a whole output can be compared. The ServerMetrics tests work on
 * Registry::global(), whose counters keep their values between tests in one process, so they
 * compare addresses, series counts or growth instead of fixed totals. The concurrent tests release
 * their threads through run_together and check after the join that racing first lookups agreed on
 * one object.
 */
#include "server/metrics/metrics.hpp"
#include "server/metrics/prometheus.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwheel::prometheus {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// Runs `work(i)` on `threads` threads released at the same moment.
template <class Work>
void run_together(int threads, Work work) {
    std::latch start(threads);
    // Declared after the latch and so destroyed before it: each jthread joins in its destructor
    // while `start` and `work` still exist. Because of that join, callers can read what the
    // threads wrote as soon as run_together returns.
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i) {
        // `i` is captured by value because the loop goes on changing it while earlier threads
        // start.
        pool.emplace_back([&, i] {
            start.arrive_and_wait();
            work(i);
        });
    }
}

TEST(PrometheusRegistry, EncodesEveryKindWithEscaping) {
    Registry registry;
    registry.gauge("test_gauge", "Help with a back\\slash, \"quotes\"\nand a line feed").set(-7);
    // Registered second and left unset, yet written first with the value 0: the output follows
    // names, not registration order.
    registry.gauge("a_first_gauge", "Families are written by name");
    auto& requests = registry.counter_vec("test_requests_total", "Requests by path", "path");
    requests.with_label_value("/b").add(3);
    requests.with_label_value("/a").inc();
    // The largest 64-bit value must come out digit for digit; a detour through a signed integer or
    // a double would change it.
    requests.with_label_value("quote\" back\\slash\nline").add(std::numeric_limits<std::uint64_t>::max());
    registry.counter_vec("test_unselected_total", "A vector without children is left out", "kind");
    registry.counter("test_events_total", "A counter without labels").add(41);
    registry.counter("test_idle_total", "A counter without labels shows from its registration");

    EXPECT_EQ(registry.encode(),
              "# HELP a_first_gauge Families are written by name\n"
              "# TYPE a_first_gauge gauge\n"
              "a_first_gauge 0\n"
              "# HELP test_events_total A counter without labels\n"
              "# TYPE test_events_total counter\n"
              "test_events_total 41\n"
              "# HELP test_gauge Help with a back\\\\slash, \"quotes\"\\nand a line feed\n"
              "# TYPE test_gauge gauge\n"
              "test_gauge -7\n"
              "# HELP test_idle_total A counter without labels shows from its registration\n"
              "# TYPE test_idle_total counter\n"
              "test_idle_total 0\n"
              "# HELP test_requests_total Requests by path\n"
              "# TYPE test_requests_total counter\n"
              "test_requests_total{path=\"/a\"} 1\n"
              "test_requests_total{path=\"/b\"} 3\n"
              "test_requests_total{path=\"quote\\\" back\\\\slash\\nline\"} 18446744073709551615\n");
}

TEST(PrometheusRegistry, EmptyRegistryEncodesToNothing) { EXPECT_EQ(Registry().encode(), ""); }

TEST(PrometheusRegistry, RejectsInvalidNamesAndDuplicates) {
    Registry registry;
    for (const char* name : {"", "1starts_with_digit", "has-dash", "has space", "caf\xc3\xa9"}) {
        EXPECT_THROW(registry.gauge(name, "h"), std::invalid_argument) << name;
    }
    // A colon is valid in a metric name but not in a label. The failed calls must also leave no
    // family behind, since valid_total is registered successfully right after them.
    for (const char* label : {"", "__reserved", "has:colon", "9digit"}) {
        EXPECT_THROW(registry.counter_vec("valid_total", "h", label), std::invalid_argument) << label;
    }
    registry.gauge("name_space:sub_name", "colons are allowed in metric names");
    registry.counter_vec("valid_total", "h", "_label9");
    EXPECT_THROW(registry.counter("has-dash_total", "h"), std::invalid_argument);
    // std::invalid_argument derives from std::logic_error, so these checks use names already
    // accepted above, which leaves the clash as the reason to throw. A taken name is refused to
    // the other kinds too.
    EXPECT_THROW(registry.gauge("valid_total", "h"), std::logic_error);
    EXPECT_THROW(registry.counter_vec("name_space:sub_name", "h", "kind"), std::logic_error);
    EXPECT_THROW(registry.counter("valid_total", "h"), std::logic_error);
}

TEST(PrometheusRegistry, ConcurrentUpdatesAreNotLost) {
    Registry registry;
    auto& gauge = registry.gauge("live", "h");
    auto& vec = registry.counter_vec("sent_total", "h", "kind");
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<Counter*> selected(threads);
    run_together(threads, [&](int i) {
        selected[i] = &vec.with_label_value("same");  // first selection races between threads
        for (int n = 0; n < rounds; ++n) {
            gauge.inc();
            selected[i]->add(2);
            if (n % 2 == 0) gauge.dec();
        }
    });
    for (auto* counter : selected) EXPECT_EQ(counter, selected.front());
    // Each thread adds 20000 and takes 10000 back on even rounds, so 8 threads leave 8 * 10000 =
    // 80000. The counter gets 2 * 8 * 20000 = 320000.
    EXPECT_EQ(gauge.value(), threads * rounds / 2);
    EXPECT_EQ(selected.front()->value(), std::uint64_t{2} * threads * rounds);
    // The brace limits the match to sample lines, as the HELP and TYPE lines have a space after
    // the name.
    EXPECT_EQ(count_of(registry.encode(), "sent_total{"), 1u);
}

TEST(ServerMetrics, ConcurrentFirstUseCreatesOneFamily) {
    constexpr int threads = 16;
    std::vector<Gauge*> gauges(threads);
    std::vector<Counter*> counters(threads);
    run_together(threads, [&](int i) {
        gauges[i] = &metrics::subscribers_connected();
        counters[i] = &metrics::subscriber_dropouts(SessionEndReason::lagged);
    });
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(gauges[i], gauges.front());
        EXPECT_EQ(counters[i], counters.front());
    }
    auto text = Registry::global().encode();
    EXPECT_EQ(count_of(text, "# TYPE tarnwheel_server_subscribers_connected gauge\n"), 1u);
    EXPECT_EQ(count_of(text, "# TYPE tarnwheel_server_subscriber_dropouts_total counter\n"), 1u);
    // The needle stops before the value, which depends on what other tests in the process have
    // added.
    EXPECT_EQ(count_of(text, "tarnwheel_server_subscriber_dropouts_total{reason=\"lagged\"}"), 1u);
    EXPECT_EQ(&metrics::subscriber_dropouts(SessionEndReason::lagged), counters.front());
}

// Each reason has a counter of its own, exposed under its label: amounts that differ per
// reason show a lookup that mixes two of them up.
TEST(ServerMetrics, EachDropoutReasonCountsUnderItsLabel) {
    std::vector<std::uint64_t> expected;
    std::uint64_t amount = 1;
    for (SessionEndReason reason : session_end_reasons) {
        auto& counter = metrics::subscriber_dropouts(reason);
        // Read before the add: a counter that already stands at 5 must reach 6 when the amount is
        // 1.
        expected.push_back(counter.value() + amount);
        counter.add(amount);
        EXPECT_EQ(&metrics::subscriber_dropouts(reason), &counter);
        amount *= 10;
    }
    const auto text = Registry::global().encode();
    // A second pass once all amounts are in, so an add for a later reason that landed on an
    // earlier counter is noticed.
    for (std::size_t i = 0; i < session_end_reasons.size(); ++i) {
        const auto reason = session_end_reasons[i];
        EXPECT_EQ(metrics::subscriber_dropouts(reason).value(), expected[i]) << label(reason);
        // The closing line feed ends the number; without it a value of 1 would also match a sample
        // of 10.
        EXPECT_EQ(count_of(text, "tarnwheel_server_subscriber_dropouts_total{reason=\"" + std::string(label(reason)) +
                                     "\"} " + std::to_string(expected[i]) + "\n"),
                  1u)
            << text;
    }
}

}  // namespace
}  // namespace tarnwheel::prometheus
