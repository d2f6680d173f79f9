/*
 * Runs a subscription from first connection to exit status, as coroutines on one io_context driven
 * by one thread, so the shared state needs no locks. reconnect_loop makes one attempt after
 * another; session opens the connection, stream_events reads, decodes and prints or counts the
 * messages, and the resulting Outcome decides whether to try again. A signal reaches the step that
 * is waiting through interrupt_, which must be cleared or replaced before the objects it captures
 * go away. stopping_ then tells the resumed step that its error was asked for.
 */
#include "tools/tail/tail_client.hpp"

#include "tools/tail/decompressor.hpp"
#include "tools/tail/event_output.hpp"
#include "tools/tail/event_time.hpp"
#include "tools/tail/limits.hpp"
#include "tools/tail/stats.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <type_traits>

namespace tarnwheel::tail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Completion token that returns the error code as the first element of a tuple instead of throwing
// it, so each step can look at stopping_ before the error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

void report(const std::string& message) { std::fprintf(stderr, "tarnwheel-tail: %s\n", message.c_str()); }

std::string seconds_text(std::chrono::milliseconds delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(delay.count()) / 1000.0);
    return text;
}

// The refusal body as one readable piece: trailing line breaks of HTML pages removed.
std::string body_text(std::string body) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.pop_back();
    return body;
}

// The socket must already be open, so this runs after the connect. With 30 s idle and 3 probes 10
// s apart, a vanished server on a quiet connection is noticed after about 60 s.
void enable_keepalive(tcp::socket& socket) {
    using idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using probes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    error_code ignored;  // a socket without keep-alive still works
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(idle(static_cast<int>(std::chrono::seconds(limits::keepalive_idle).count())), ignored);
    socket.set_option(interval(static_cast<int>(std::chrono::seconds(limits::keepalive_interval).count())), ignored);
    socket.set_option(probes(limits::keepalive_probes), ignored);
}

// How one connection ended.
struct Outcome {
    // The kind drives reconnect_loop: done and broken end the program at once, while refused,
    // failed and lost may lead to another attempt once a stream has been established.
    enum Kind {
        done,     // --count reached or stopped
        refused,  // the server answered the upgrade request with another status
        failed,   // could not connect, or a handshake failed
        lost,     // the stream ended after it had begun
        broken,   // a message that cannot be decoded
    };
    Kind kind;
    std::string message;
    unsigned status = 0;      // of a refusal
    bool subscribed = false;  // the stream began
};

// State that outlives a single connection: the resume position, the event count, the statistics
// and the decompression context are kept across reconnections. `options` is held by reference and
// must outlive the object.
class Tail {
public:
    Tail(asio::io_context& io, const TailOptions& options)
        : io_(io), options_(options), stats_timer_(io), close_wait_(io) {
        if (options_.endpoint.tls) {
            tls_.emplace(ssl::context::tls_client);
            // System trust store; SSL_CERT_FILE or SSL_CERT_DIR point it elsewhere.
            tls_->set_default_verify_paths();
            // This checks the certificate chain; that the certificate belongs to the host is
            // checked by the callback set in open().
            tls_->set_verify_mode(ssl::verify_peer);
        }
        if (Decompressor::available()) decompressor_.emplace();
    }

    asio::awaitable<int> run() {
        const int status = co_await reconnect_loop();
        // Set before the timer is cancelled, so that report_stats wakes, prints a last line and
        // leaves its loop. Otherwise its timer would keep io.run() from returning.
        finished_ = true;
        stats_timer_.cancel();
        co_return status;
    }

    // SIGINT or SIGTERM: end the current connection with a Close, or the current wait.
    void stop() {
        // Makes a repeated call harmless: begin_close must not start a second Close on the same
        // stream.
        if (stopping_) return;
        stopping_ = true;
        if (interrupt_) interrupt_();
    }

    asio::awaitable<void> report_stats() {
        const bool terminal = isatty(STDERR_FILENO);
        auto last = std::chrono::steady_clock::now();
        while (!finished_) {
            stats_timer_.expires_after(limits::stats_interval);
            co_await stats_timer_.async_wait(use_tuple);
            // Measured rather than assumed to be one second, because the last interval is cut
            // short when run() cancels the timer: 200 events in 0.5 s still show as 400.0 ev/s.
            const auto now = std::chrono::steady_clock::now();
            const std::string line = stats_.take_line(now - last);
            last = now;
            // On a terminal the line is rewritten in place; elsewhere one line per interval.
            if (terminal) {
                // The erase sequence after the text removes what is left of a longer previous
                // line, and the final newline leaves the cursor on a fresh line.
                std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), finished_ ? "\n" : "");
            } else {
                std::fprintf(stderr, "%s\n", line.c_str());
            }
        }
    }

private:
    // Retries only after some stream has begun, so a wrong address or an unreachable server at the
    // start ends the program instead of looping.
    asio::awaitable<int> reconnect_loop() {
        std::chrono::milliseconds delay = limits::reconnect_delay_initial;
        bool subscribed_once = false;
        for (;;) {
            const Outcome outcome = co_await attempt();
            if (outcome.subscribed) {
                subscribed_once = true;
                // A stream that began resets the back-off, so losing it leads to a first wait of
                // 250 to 500 ms, however long the earlier delays had grown.
                delay = limits::reconnect_delay_initial;
            }
            switch (outcome.kind) {
            case Outcome::done:
                co_return exit_done;
            case Outcome::broken:
                report(outcome.message);
                co_return exit_failure;
            case Outcome::refused:
                report("subscribe refused: " + outcome.message);
                // A status below 500 would be the same on the next try, so it is final even after
                // earlier success; a 5xx may pass and is retried if a stream had begun before.
                if (outcome.status < 500 || !subscribed_once) co_return exit_failure;
                break;
            case Outcome::failed:
            case Outcome::lost:
                if (!subscribed_once) {
                    report(outcome.message);
                    co_return exit_failure;
                }
                break;
            }
            if (stopping_) co_return exit_done;

            // Drawn from the upper half of the delay, so clients dropped together spread out.
            std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(delay.count() / 2, delay.count());
            const std::chrono::milliseconds wait{draw(random_)};
            // A refusal has been reported above, so its message is not repeated here.
            report((outcome.kind == Outcome::refused ? std::string{} : outcome.message + "; ") + "reconnecting in " +
                   seconds_text(wait));
            asio::steady_timer timer(io_, wait);
            // Captures a timer local to this iteration, hence the reset right after the wait.
            interrupt_ = [&timer] { timer.cancel(); };
            co_await timer.async_wait(use_tuple);
            interrupt_ = nullptr;
            // The result of the wait is ignored; stopping_ tells a cancelled wait from one that
            // ran out.
            if (stopping_) co_return exit_done;
            // The upper bound of successive waits runs 500 ms, 1 s, 2 s, 4 s, 8 s, then stays at
            // 10 s.
            delay = std::min<std::chrono::milliseconds>(2 * delay, limits::reconnect_delay_max);
            reconnecting_ = true;
        }
    }

    // Builds a new stream for each attempt, with its type chosen by whether the constructor set up
    // a TLS context. The stream lives in this coroutine's frame, so no operation on it may remain
    // when session returns.
    asio::awaitable<Outcome> attempt() {
        if (tls_) {
            websocket::stream<TlsStream> ws(io_, *tls_);
            co_return co_await session(ws);
        }
        websocket::stream<PlainStream> ws(io_);
        co_return co_await session(ws);
    }

    template <class Stream>
    asio::awaitable<Outcome> session(websocket::stream<Stream>& ws) {
        const Endpoint& endpoint = options_.endpoint;
        auto& socket_layer = beast::get_lowest_layer(ws);
        tcp::resolver resolver(io_);
        // Covers the whole of open(): cancelling the resolver ends a lookup, and closing the
        // socket ends a connect or handshake. stream_events replaces it once a Close can be sent.
        interrupt_ = [&] {
            resolver.cancel();
            socket_layer.close();
        };
        std::optional<Outcome> failure = co_await open(ws, resolver);
        if (failure) {
            interrupt_ = nullptr;
            co_return *failure;
        }
        if (reconnecting_) report("reconnected to " + endpoint.url);
        reconnecting_ = false;
        const Outcome streamed = co_await stream_events(ws);
        interrupt_ = nullptr;
        co_return streamed;
    }

    // Resolve, connect, TLS handshake when wss://, WebSocket handshake, all within
    // limits::connect_timeout. Nothing once the stream is open; else what ended the attempt.
    template <class Stream>
    asio::awaitable<std::optional<Outcome>> open(websocket::stream<Stream>& ws, tcp::resolver& resolver) {
        const Endpoint& endpoint = options_.endpoint;
        auto& socket_layer = beast::get_lowest_layer(ws);
        // One deadline for the stream's operations, not renewed between steps: if 7 s have passed
        // when the connect completes, 3 s remain for the handshakes.
        socket_layer.expires_after(limits::connect_timeout);

        auto [resolve_error, addresses] =
            co_await resolver.async_resolve(endpoint.host, std::to_string(endpoint.port), use_tuple);
        // Checked before the error here and after the later steps, because an interrupted
        // operation also reports an error and would otherwise be taken for a failed connection.
        if (stopping_) co_return Outcome{Outcome::done, {}};
        if (resolve_error) {
            co_return Outcome{Outcome::failed, "cannot resolve " + endpoint.host + ": " + resolve_error.message()};
        }
        auto [connect_error, connected] = co_await socket_layer.async_connect(addresses, use_tuple);
        if (stopping_) co_return Outcome{Outcome::done, {}};
        if (connect_error) {
            co_return Outcome{Outcome::failed, "cannot connect to " + endpoint.url + ": " + connect_error.message()};
        }
        enable_keepalive(socket_layer.socket());

        if constexpr (std::is_same_v<Stream, TlsStream>) {
            auto& tls = ws.next_layer();
            // SNI, so a proxy serving several names picks the right certificate.
            if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str())) {
                co_return Outcome{Outcome::failed, "cannot set the TLS server name " + endpoint.host};
            }
            // Must be set before the handshake: verify_peer alone would accept a valid certificate
            // issued for another host.
            tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
            auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
            if (stopping_) co_return Outcome{Outcome::done, {}};
            if (tls_error) {
                co_return Outcome{Outcome::failed, "TLS handshake with " + endpoint.url + " failed: " + tls_error.message()};
            }
        }

        // The decorator applies to the upgrade request, so it has to be installed before
        // async_handshake.
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(http::field::user_agent, "tarnwheel-tail/" TARNWHEEL_VERSION);
        }));
        ws.read_message_max(limits::max_message_bytes);
        websocket::response_type response;
        // After an event, a reconnection resumes right after it, from the server's history.
        const std::string target = resume_after_ ? target_with_cursor(endpoint.target, *resume_after_) : endpoint.target;
        auto [handshake_error] = co_await ws.async_handshake(response, endpoint.host_header, target, use_tuple);
        if (stopping_) co_return Outcome{Outcome::done, {}};
        // The server answered with HTTP instead of switching protocols; `response` then holds the
        // status, reason and body that explain why.
        if (handshake_error == websocket::error::upgrade_declined) {
            co_return Outcome{Outcome::refused,
                              std::to_string(response.result_int()) + " " + std::string(response.reason()) + ": " +
                                  body_text(std::move(response.body())),
                              response.result_int()};
        }
        if (handshake_error) {
            co_return Outcome{Outcome::failed,
                              "WebSocket handshake with " + endpoint.url + " failed: " + handshake_error.message()};
        }

        // The stream may stay quiet for hours (a narrow filter), so no idle limit; the kernel's
        // keep-alive notices a vanished server. The closing handshake stays bounded.
        socket_layer.expires_never();
        // In Beast the handshake timeout also bounds the closing handshake. The opening one is
        // over, so the shorter close_timeout can be set now.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = limits::close_timeout;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        co_return std::nullopt;
    }

    // Reads until the stream ends, the count is reached, a message cannot be decoded or a signal
    // arrives. Every Outcome from here has `subscribed` set, which is what allows later retries.
    template <class Stream>
    asio::awaitable<Outcome> stream_events(websocket::stream<Stream>& ws) {
        interrupt_ = [&] { begin_close(ws); };
        beast::flat_buffer buffer;
        std::string json;
        for (;;) {
            auto [read_error, size] = co_await ws.async_read(buffer, use_tuple);
            // A message that arrives together with the stop is dropped. The pending close must
            // finish before returning, because `ws` is destroyed soon after.
            if (stopping_) {
                co_await end_close();
                co_return Outcome{Outcome::done, {}, 0, true};
            }
            if (read_error == websocket::error::closed) {
                co_return Outcome{Outcome::lost, "the server closed the stream", 0, true};
            }
            if (read_error) co_return Outcome{Outcome::lost, "connection lost: " + read_error.message(), 0, true};

            const auto payload = buffer.cdata();
            // A view into `buffer`, or into `json` after decompression; it stays valid only until
            // the buffer is consumed or the next message is decoded.
            std::string_view text{static_cast<const char*>(payload.data()), payload.size()};
            if (ws.got_binary()) {
                const std::span<const std::byte> frame{static_cast<const std::byte*>(payload.data()), payload.size()};
                auto decoded = decompressor_
                                   ? decompressor_->decompress(frame, json)
                                   : boost::system::result<void, std::string>{
                                         boost::system::in_place_error, "this build has no dictionary"};
                if (!decoded) {
                    interrupt_ = nullptr;  // a signal now only waits for this close
                    co_await close(ws);
                    co_return Outcome{Outcome::broken, "cannot decompress a message: " + decoded.error(), 0, true};
                }
                text = json;
            }
            // An event without a usable time_us leaves the earlier position in place, so a
            // reconnection may then resume from an older event.
            if (const auto time_us = event_time_us(text)) resume_after_ = time_us;
            if (options_.stats) {
                // With --stats the events are only counted, not printed. A text message adds the
                // same size to both sides, which keeps its ratio at 1.000.
                stats_.add(size, text.size());
            } else {
                write_event(stdout, text, options_.pretty);
            }
            // Comes after the output because `text` may point into the buffer. async_read appends,
            // so without this the next message would follow the old one.
            buffer.consume(size);
            // received_ is a member, so the count continues across reconnections: 3 events before
            // a loss and 2 after it satisfy a count of 5.
            if (options_.count && ++received_ >= *options_.count) {
                // A signal during this close must not start a second one through begin_close.
                interrupt_ = nullptr;
                co_await close(ws);
                co_return Outcome{Outcome::done, {}, 0, true};
            }
        }
    }

    // A Close while nothing else runs; the server answers it with its own Close. Bounded by
    // limits::close_timeout, after which the connection is dropped.
    template <class Stream>
    asio::awaitable<void> close(websocket::stream<Stream>& ws) {
        beast::get_lowest_layer(ws).expires_after(limits::close_timeout);
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
    }

    // A Close while a read is waiting (on a signal); the read ends when the close does, and
    // end_close() then waits for the close itself to finish.
    template <class Stream>
    void begin_close(websocket::stream<Stream>& ws) {
        // Set before the close starts, since its handler clears it. If the handler has already
        // run, end_close sees false and returns without waiting for a cancel that would never
        // come.
        closing_ = true;
        beast::get_lowest_layer(ws).expires_after(limits::close_timeout);
        ws.async_close(websocket::close_code::normal, [this](error_code) {
            closing_ = false;
            close_wait_.cancel();
        });
    }

    asio::awaitable<void> end_close() {
        if (!closing_) co_return;
        // The handler normally ends this wait early by cancelling the timer; 2 s is only the upper
        // bound.
        close_wait_.expires_after(2 * limits::close_timeout);  // the close is bounded itself
        co_await close_wait_.async_wait(use_tuple);
    }

    asio::io_context& io_;
    const TailOptions& options_;
    std::optional<ssl::context> tls_;
    std::optional<Decompressor> decompressor_;
    Stats stats_;
    asio::steady_timer stats_timer_;
    asio::steady_timer close_wait_;
    // Seeded per process, so that separate clients draw different delays.
    std::minstd_rand random_{std::random_device{}()};
    std::function<void()> interrupt_;  // ends what the current step waits for
    std::uint64_t received_ = 0;
    std::optional<std::int64_t> resume_after_;  // the time_us of the last event received
    bool stopping_ = false;
    bool finished_ = false;
    bool closing_ = false;
    bool reconnecting_ = false;
};

}  // namespace

// Returns the exit status once no work is left on the io_context.
int run_tail(const TailOptions& options) {
    asio::io_context io(1);
    Tail tail(io, options);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](error_code error, int) {
        if (!error) tail.stop();
    });
    // Stays a failure unless run() completes and supplies its own status.
    int status = exit_failure;
    asio::co_spawn(io, tail.run(), [&](std::exception_ptr failure, int result) {
        // The pending signal wait counts as work, so without this io.run() would not return after
        // the stream ended by itself.
        signals.cancel();
        // Leaves through io.run(), so the caller of run_tail receives the exception.
        if (failure) std::rethrow_exception(failure);
        status = result;
    });
    if (options.stats) asio::co_spawn(io, tail.report_stats(), asio::detached);
    io.run();
    return status;
}

}  // namespace tarnwheel::tail
