/*
 * Answers the subscriber listener's HTTP requests and turns accepted subscribe requests into
 * WebSocket sessions. A subscribe request passes its checks, reserves a slot and gets a 101 reply
 * that carries a SessionStart; once that reply is written, the socket moves to a fan-out shard and
 * leaves the listener. WsServerState is shared by the requests and holds the capacity, the shards
 * and the refusal log. Health and metrics requests use the same router but need no slot.
 */
#include "server/listener/ws_server.hpp"

#include "core/limits.hpp"
#include "server/compression/dictionary.hpp"
#include "server/logging/logging.hpp"
#include "server/metrics/metrics.hpp"
#include "server/exposition/metrics_endpoint.hpp"
#include "server/subscribe/subscribe_options.hpp"
#include "server/http/request_target.hpp"
#include "server/listener/refusal_log.hpp"
#include "server/websocket/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/field.hpp>


namespace tarnwheel {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;

// Makes one shard per event loop, shard i on loops[i], all fed from the same hub. The number of
// loops therefore sets how far subscribers are spread.
std::vector<std::shared_ptr<FanoutShard>> make_shards(EventLoops& loops, const EventSender& hub,
                                                      std::chrono::steady_clock::duration send_timeout,
                                                      std::uint64_t history) {
    std::vector<std::shared_ptr<FanoutShard>> shards;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        shards.push_back(FanoutShard::create(loops[i], hub, send_timeout, history));
    }
    return shards;
}

// Hands the connection to a shard once the server has written the 101. Destroyed without a call
// when that write fails, which gives the slot back.
class SessionStart final : public http::Upgrade {
public:
    // Holds everything the session needs by value, because the request it came from need not
    // outlive the reply.
    SessionStart(std::shared_ptr<FanoutShard> shard, std::string peer, SubscriberSlot slot, SubscriptionFilter filter,
                 bool compress, std::optional<std::int64_t> cursor)
        : shard_(std::move(shard)),
          peer_(std::move(peer)),
          slot_(std::move(slot)),
          filter_(std::move(filter)),
          compress_(compress),
          cursor_(cursor) {}

    // From here on the shard owns the connection; the listener forgets it.
    void take_over(tcp::socket socket, std::string received) override {
        // release() detaches the descriptor from the listener's loop, so that the shard can use it
        // on its own. Descriptor owns it from then on.
        boost::system::error_code error;
        Descriptor descriptor{socket.release(error)};
        if (error) return;  // the connection is gone; the slot goes back with this object
        // The slot moves along with the connection, so the capacity stays taken without a gap
        // between listener and shard.
        FanoutShard::hand_over(shard_, {std::move(descriptor), std::move(peer_), std::move(filter_), compress_, cursor_,
                                        std::move(slot_), std::move(received)});
    }

private:
    std::shared_ptr<FanoutShard> shard_;
    std::string peer_;
    SubscriberSlot slot_;
    SubscriptionFilter filter_;
    bool compress_;
    std::optional<std::int64_t> cursor_;
};

// The null second member means no upgrade follows: the exchange ends as plain HTTP.
http::Reply text_reply(beast_http::status status, std::string body, const http::Request& request) {
    return {http::text_response(status, std::move(body), request), nullptr};
}

// The checks run in a fixed order; the first that fails decides the answer.
http::Reply handle_subscribe(const http::Request& request, const http::Peer& peer,
                             const std::shared_ptr<WsServerState>& state) {
    // Each refusal below goes through here, so none is answered without being offered to the log.
    // The log gets the short reason, the client the fuller body.
    const auto refuse = [&](std::string_view reason, beast_http::status status, std::string body) {
        state->refusals.refused(reason, peer);
        return text_reply(status, std::move(body), request);
    };
    if (const auto refusal = check_websocket_request(request)) {
        return refuse("not a WebSocket handshake", refusal->status, std::string{refusal->body});
    }
    // The decoder's error text goes to the client only; the log line keeps the fixed reason.
    const auto options = decode_subscriber_options(http::query_of(request.target()));
    if (!options) {
        return refuse("bad query", beast_http::status::bad_request,
                      "Failed to deserialize query string: " + options.error());
    }
    // An absent option counts as false, so a build without a dictionary still serves subscribers
    // that don't ask for compression.
    const bool compress = options->compress.value_or(false);
    if (compress && !dictionary_available()) {
        return refuse("compression unavailable", beast_http::status::service_unavailable,
                      "compress=true is unavailable: zstd dictionary not vendored in this build");
    }
    SubscriptionFilter filter = SubscriptionFilter::from_options(*options);

    // The slot counts running sessions and hand-overs still in flight: never fewer than the gauge.
    auto slot = SubscriberSlot::reserve(state->capacity);
    // Capacity is checked last, so a malformed request neither takes a slot nor adds to the
    // capacity metric.
    if (!slot) {
        metrics::subscribers_rejected_capacity().inc();
        return refuse("at capacity", beast_http::status::service_unavailable, "at subscriber capacity");
    }

    // No subprotocol or extension is negotiated, whatever the client offers.
    http::Response response{beast_http::status::switching_protocols, request.version()};
    response.set(beast_http::field::connection, "upgrade");
    response.set(beast_http::field::upgrade, "websocket");
    response.set(beast_http::field::sec_websocket_accept,
                 websocket_accept(request[beast_http::field::sec_websocket_key]));
    // The shard is picked only here, so refused requests don't use up a turn. The reply owns the
    // slot through SessionStart until the hand-over.
    return {std::move(response), std::make_unique<SessionStart>(state->next_shard(), http::peer_text(peer), std::move(*slot),
                                                                std::move(filter), compress, options->cursor)};
}

// Reads the gauge that the translator link sets and probes nothing itself. Being at subscriber
// capacity doesn't change the answer.
http::Reply handle_health(const http::Request& request) {
    if (metrics::translator_connected().value() == 1) return text_reply(beast_http::status::ok, "ok", request);
    return text_reply(beast_http::status::service_unavailable, "translator disconnected", request);
}

}  // namespace

// The shards are built from this->hub, because the parameter of the same name has been moved from
// by then. The hub member must therefore stay declared before shards.
WsServerState::WsServerState(EventSender hub, std::uint64_t max_subscribers,
                             std::chrono::steady_clock::duration send_timeout, std::uint64_t history,
                             EventLoops& loops)
    : hub(std::move(hub)),
      capacity(std::make_shared<SubscriberCapacity>(max_subscribers)),
      shards(make_shards(loops, this->hub, send_timeout, history)) {}

// Deals shards out in turn: with 3 shards, turns 4 and 5 give shards 1 and 2. Relaxed order is
// enough, since callers need only distinct turn numbers. There must be at least one shard, or the
// remainder divides by zero.
const std::shared_ptr<FanoutShard>& WsServerState::next_shard() noexcept {
    return shards[shard_turn.fetch_add(1, std::memory_order_relaxed) % shards.size()];
}

asio::awaitable<void> serve_subscribers(tcp::acceptor listener, std::shared_ptr<WsServerState> state) {
    auto router = std::make_shared<http::Router>();
    // The handler captures its own share of the state, which keeps it alive as long as the router
    // can call it.
    router->get("/subscribe", [state](const http::Request& request, const http::Peer& peer) {
        return handle_subscribe(request, peer, state);
    });
    router->get("/health", handle_health);
    router->get("/metrics", metrics_reply);
    co_await http::serve(std::move(listener), std::move(router), logging::target_ws_server);
}

// Publishes the limit before opening the listener, so the gauge is set before the first subscriber
// can arrive. A listener that cannot be opened ends the task with its error; otherwise the task
// lasts as long as serving does.
asio::awaitable<TaskResult> run_ws_server(http::ListenerPlace& place, std::shared_ptr<WsServerState> state) {
    // A TOML integer: fits.
    metrics::max_subscribers().set(static_cast<std::int64_t>(state->capacity->max_subscribers));
    auto listener = co_await http::open_listener(place);
    if (!listener) co_return listener.error();
    logging::emit(logging::Level::info, logging::target_ws_server, "WS server listening",
                  {logging::Field::display("bind", place.bind)});
    co_await serve_subscribers(std::move(*listener), std::move(state));
    co_return TaskResult{};
}

}  // namespace tarnwheel
