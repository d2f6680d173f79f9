// The server's metrics. Each accessor creates and registers its metric (and, for
// labelled counters, the child of that label value) on first use and returns the
// same object from then on; updates are single atomic operations.
#pragma once

#include "server/metrics/prometheus.hpp"
#include "server/metrics/session_end_reason.hpp"

namespace tarnwheel::metrics {

// tarnwheel_server_subscribers_connected
prometheus::Gauge& subscribers_connected();
// tarnwheel_server_subscribers_total{outcome="opened"} and {outcome="rejected_capacity"}
prometheus::Counter& subscribers_opened();
prometheus::Counter& subscribers_rejected_capacity();
// tarnwheel_server_events_sent_total{compressed="true"|"false"}
prometheus::Counter& events_sent(bool compressed);
// tarnwheel_server_bytes_sent_total{compressed="true"|"false"}
prometheus::Counter& bytes_sent(bool compressed);
// tarnwheel_server_subscriber_dropouts_total{reason=label(reason)}
prometheus::Counter& subscriber_dropouts(SessionEndReason reason);
// tarnwheel_server_translator_connected
prometheus::Gauge& translator_connected();
// tarnwheel_server_max_subscribers
prometheus::Gauge& max_subscribers();
// tarnwheel_server_translator_events_total
prometheus::Counter& translator_events();
// tarnwheel_server_translator_last_event_timestamp_seconds
prometheus::Gauge& translator_last_event_timestamp();

}  // namespace tarnwheel::metrics
