/*
 * Answers a scrape by encoding the global metrics registry afresh, and runs a listener whose
 * router knows only /metrics, so another path there gets 404.
 */
#include "server/exposition/metrics_endpoint.hpp"

#include "server/logging/logging.hpp"
#include "server/metrics/prometheus.hpp"

#include <exception>
#include <memory>

namespace tarnwheel {

namespace beast_http = boost::beast::http;

http::Reply metrics_reply(const http::Request& request) {
    std::string body;
    try {
        body = prometheus::Registry::global().encode();
    } catch (const std::exception& failure) {  // the encoder fails only when memory runs out
        return {http::text_response(beast_http::status::internal_server_error,
                                    std::string("encode failed: ") + failure.what(), request)};
    }
    http::Response response{beast_http::status::ok, request.version(), std::move(body)};
    response.set(beast_http::field::content_type, "text/plain; version=0.0.4");
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it comes after the body is in place; without a length,
    // need_eof() would make serve_connection close a keep-alive connection after each scrape.
    response.prepare_payload();
    return {std::move(response)};
}

boost::asio::awaitable<TaskResult> run_metrics(http::ListenerPlace& place) {
    auto router = std::make_shared<http::Router>();
    router->get("/metrics", metrics_reply);

    auto listener = co_await http::open_listener(place);
    if (!listener) co_return listener.error();
    logging::emit(logging::Level::info, logging::target_main, "metrics endpoint listening",
                  {logging::Field::display("bind", place.bind)});

    // Returns only once accept is aborted; other accept errors are retried inside. Connections
    // share ownership of the router, so they may outlast this call.
    co_await http::serve(std::move(*listener), std::move(router), logging::target_main);
    co_return TaskResult{};
}

}  // namespace tarnwheel
