#include "server/metrics/metrics.hpp"

#include <array>
#include <atomic>
#include <cstddef>

// Every family and every labelled child is resolved once, in a function-local static
// (initialised once even when several threads arrive together) or, for the dropouts, in a
// slot per reason, so an update is one atomic add. A child is created only when its label
// value is first used, so the exposition shows only the label values that occurred.
namespace tarnwheel::metrics {
namespace {

prometheus::CounterVec& counter_vec(const char* name, const char* help, const char* label) {
    return prometheus::Registry::global().counter_vec(name, help, label);
}

prometheus::CounterVec& subscribers_total() {
    static auto& family = counter_vec("tarnwheel_server_subscribers_total",
                                      "Lifetime count of subscriber connections", "outcome");
    return family;
}

prometheus::CounterVec& events_sent_total() {
    static auto& family =
        counter_vec("tarnwheel_server_events_sent_total", "Events sent to subscribers", "compressed");
    return family;
}

prometheus::CounterVec& subscriber_dropouts_total() {
    static auto& family = counter_vec("tarnwheel_server_subscriber_dropouts_total",
                                      "Subscribers disconnected by reason", "reason");
    return family;
}

prometheus::CounterVec& bytes_sent_total() {
    static auto& family = counter_vec("tarnwheel_server_bytes_sent_total",
                                      "Bytes written to subscribers (post-compression)", "compressed");
    return family;
}

}  // namespace

prometheus::Gauge& subscribers_connected() {
    static auto& gauge = prometheus::Registry::global().gauge("tarnwheel_server_subscribers_connected",
                                                              "Currently-connected WS subscribers");
    return gauge;
}

prometheus::Counter& subscribers_opened() {
    static auto& child = subscribers_total().with_label_value("opened");
    return child;
}

prometheus::Counter& subscribers_rejected_capacity() {
    static auto& child = subscribers_total().with_label_value("rejected_capacity");
    return child;
}

prometheus::Counter& events_sent(bool compressed) {
    if (compressed) {
        static auto& child = events_sent_total().with_label_value("true");
        return child;
    }
    static auto& child = events_sent_total().with_label_value("false");
    return child;
}

prometheus::Counter& bytes_sent(bool compressed) {
    if (compressed) {
        static auto& child = bytes_sent_total().with_label_value("true");
        return child;
    }
    static auto& child = bytes_sent_total().with_label_value("false");
    return child;
}

prometheus::Counter& subscriber_dropouts(SessionEndReason reason) {
    // One slot per reason, filled on the reason's first use. Threads that fill a slot at the
    // same time store the same child: the vector hands out one counter per label value.
    static std::array<std::atomic<prometheus::Counter*>, session_end_reasons.size()> children{};
    auto& slot = children[static_cast<std::size_t>(reason)];
    auto* child = slot.load(std::memory_order_acquire);
    if (child == nullptr) {
        child = &subscriber_dropouts_total().with_label_value(label(reason));
        slot.store(child, std::memory_order_release);
    }
    return *child;
}

prometheus::Gauge& translator_connected() {
    static auto& gauge = prometheus::Registry::global().gauge("tarnwheel_server_translator_connected",
                                                              "1 if the translator UDS is attached, else 0");
    return gauge;
}

prometheus::Gauge& max_subscribers() {
    static auto& gauge = prometheus::Registry::global().gauge("tarnwheel_server_max_subscribers",
                                                              "Configured subscriber capacity (max_subscribers)");
    return gauge;
}

prometheus::Counter& translator_events() {
    static auto& counter = prometheus::Registry::global().counter("tarnwheel_server_translator_events_total",
                                                                  "Events received from the translator");
    return counter;
}

prometheus::Gauge& translator_last_event_timestamp() {
    static auto& gauge =
        prometheus::Registry::global().gauge("tarnwheel_server_translator_last_event_timestamp_seconds",
                                             "Unix time of the last event received from the translator");
    return gauge;
}

}  // namespace tarnwheel::metrics
