#include "tools/translator_sim/serve.hpp"

#include "core/limits.hpp"
#include "core/os_error.hpp"
#include "tools/translator_sim/frame_writer.hpp"
#include "tools/translator_sim/generator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tarnwheel::sim {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using std::chrono::steady_clock;

// Paced writes are at least this far apart, so high rates go out in batches.
constexpr auto pacing_tick = std::chrono::milliseconds(1);
// Most events in one write: bounds the buffer when catching up or at full speed. A batch is
// about half a default Unix socket buffer, so the next one is made while the reader takes this
// one: with batches of thousands, a reader that fell behind waited for each to be made, and
// never caught up although it had the time.
constexpr std::uint64_t max_batch_events = 256;

// Where the events come from.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual void append(std::uint64_t count, std::string& out) = 0;  // appends `count` frames
};

// Generated events, stamped with the wall-clock time they are written at.
class GeneratedFrames final : public FrameSource {
public:
    explicit GeneratedFrames(std::uint64_t seed) : generator_(seed) {}

    void append(std::uint64_t count, std::string& out) override {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        const std::int64_t time_us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
        for (std::uint64_t i = 0; i < count; ++i) append_event_frame(generator_.next(time_us), out);
    }

private:
    EventGenerator generator_;
};

// The non-empty lines of a file, each sent as it is, over and over.
class ReplayedFrames final : public FrameSource {
public:
    explicit ReplayedFrames(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line.size() > limits::MAX_FRAME_BYTES) throw std::runtime_error("line longer than a frame in " + path);
            frames_.emplace_back();
            append_frame(line, frames_.back());
        }
        if (frames_.empty()) throw std::runtime_error("no events in " + path);
    }

    void append(std::uint64_t count, std::string& out) override {
        for (std::uint64_t i = 0; i < count; ++i) {
            out += frames_[next_];
            next_ = (next_ + 1) % frames_.size();
        }
    }

private:
    std::vector<std::string> frames_;
    std::size_t next_ = 0;
};

stream_protocol::endpoint endpoint_for(const std::string& path) {
    if (!path.empty() && path.front() == '@') return stream_protocol::endpoint(std::string(1, '\0') + path.substr(1));
    return stream_protocol::endpoint(path);
}

bool is_file_system_path(const std::string& path) { return !path.empty() && path.front() != '@'; }

// Binds the socket path, replacing a socket file left behind by an earlier run (but no
// other kind of file).
stream_protocol::acceptor listen_on(asio::io_context& ctx, const std::string& path) {
    stream_protocol::acceptor acceptor(ctx);
    boost::system::error_code ec;
    try {
        const auto endpoint = endpoint_for(path);
        struct stat existing;
        if (is_file_system_path(path) && ::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode) &&
            ::unlink(path.c_str()) != 0) {
            ec.assign(errno, boost::system::system_category());
        }
        if (!ec) acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    } catch (const boost::system::system_error& e) {  // the name does not fit an address
        ec = e.code();
    }
    if (ec) throw std::runtime_error("cannot listen on " + path + ": " + os_error_text(ec));
    return acceptor;
}

// Writes events to one connection: event k is due k/rate seconds after the connection
// began (all at once for rate 0). Returns true once `remaining` reached 0, false when the
// peer went away.
asio::awaitable<bool> write_events(stream_protocol::socket& socket, FrameSource& source, double rate,
                                   std::uint64_t& remaining) {
    asio::steady_timer timer(socket.get_executor());
    const auto start = steady_clock::now();
    std::uint64_t sent = 0;
    std::string batch;
    while (remaining > 0) {
        std::uint64_t due = std::min(remaining, max_batch_events);
        if (rate > 0) {
            const auto now = steady_clock::now();
            const auto scheduled =
                static_cast<std::uint64_t>(std::chrono::duration<double>(now - start).count() * rate) + 1;
            if (scheduled <= sent) {
                const auto next_due =
                    start + std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(sent / rate));
                timer.expires_at(std::max(next_due, now + pacing_tick));
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            due = std::min(due, scheduled - sent);
        }
        batch.clear();
        source.append(due, batch);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        sent += due;
        remaining -= due;
    }
    co_return true;
}

// Serves one connection at a time until `count` events were written; accepts again
// after a connection drops.
asio::awaitable<void> serve_connections(stream_protocol::acceptor& acceptor, FrameSource& source, double rate,
                                        std::uint64_t count) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) throw std::runtime_error("accept failed: " + os_error_text(ec));
        if (co_await write_events(socket, source, rate, count)) {
            // A close after a complete frame is the translator's clean end of stream.
            boost::system::error_code ignored;
            socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace

int serve(const ServeOptions& options) {
    std::unique_ptr<FrameSource> source;
    if (options.replay.empty()) {
        source = std::make_unique<GeneratedFrames>(options.seed);
    } else {
        source = std::make_unique<ReplayedFrames>(options.replay);
    }

    asio::io_context ctx(1);
    stream_protocol::acceptor acceptor = listen_on(ctx, options.socket);
    std::cerr << "translator-sim listening on " << options.socket << std::endl;

    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) ctx.stop();
    });
    std::exception_ptr failure;
    asio::co_spawn(ctx, serve_connections(acceptor, *source, options.rate, options.count),
                   [&](std::exception_ptr e) {
                       failure = e;
                       ctx.stop();
                   });
    ctx.run();

    acceptor.close();
    if (is_file_system_path(options.socket)) ::unlink(options.socket.c_str());
    if (failure) std::rethrow_exception(failure);
    return 0;
}

}  // namespace tarnwheel::sim
