// read_frame against a real Unix-domain socket pair: a writer coroutine sends the bytes of
// each case in separate writes (with a pause between them, so the reader sees each piece
// on its own) and then closes; the reader collects what read_frame returns.
#include "core/frame_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;

std::string prefix(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
            static_cast<char>(n >> 24)};
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

std::string frame(const std::string& payload) {
    return prefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

std::vector<std::string> one_byte_each(const std::string& bytes) {
    std::vector<std::string> out;
    for (char c : bytes) out.emplace_back(1, c);
    return out;
}

// What one read_frame call returned.
struct Outcome {
    enum class Kind { frame, end, error } kind;
    std::string text;  // the payload, or the error message
    error_code code;   // for errors

    bool operator==(const Outcome& o) const {
        return kind == o.kind && text == o.text && (kind != Kind::error || code == o.code);
    }
};

Outcome payload(std::string p) { return {Outcome::Kind::frame, std::move(p), {}}; }
Outcome end() { return {Outcome::Kind::end, {}, {}}; }
Outcome error(error_code code, std::string message) {
    return {Outcome::Kind::error, std::move(message), code};
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    static constexpr const char* names[] = {"frame", "end", "error"};
    os << names[static_cast<int>(o.kind)] << '(';
    if (o.text.size() > 40) {
        os << o.text.size() << " bytes";
    } else {
        os << '"' << o.text << '"';
    }
    if (o.kind == Outcome::Kind::error) os << ", " << o.code.to_string();
    return os << ')';
}

struct Case {
    const char* name;
    std::vector<std::string> writes;  // each sent with its own write, then the writer closes
    std::vector<Outcome> expected;    // results of consecutive read_frame calls
    std::string unread = {};          // bytes the reader must have left in the socket
    bool reset = false;               // close with unread data queued, so the reader gets a reset
};

asio::awaitable<void> write_then_close(stream_protocol::socket socket, std::vector<std::string> writes) {
    asio::steady_timer pause(socket.get_executor());
    for (const auto& bytes : writes) {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    socket.close();
}

struct Observed {
    std::vector<Outcome> outcomes;
    std::string unread;
};

// Only the asynchronous read of a socket: read_frame's path for streams it cannot read directly.
struct AsyncOnly {
    stream_protocol::socket& socket;

    using executor_type = stream_protocol::socket::executor_type;
    executor_type get_executor() { return socket.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket.async_read_some(buffers, std::forward<Token>(token));
    }
};

// Reads `calls` frames with `reader`, which may have read from the stream before.
template <class Stream>
asio::awaitable<void> read_into(FrameReader& reader, Stream& stream, std::size_t calls, Observed& seen) {
    for (std::size_t i = 0; i < calls; ++i) {
        FrameResult r = co_await reader.read_frame(stream);
        if (!r) {
            seen.outcomes.push_back(error(r.error().code, r.error().message));
        } else if (!*r) {
            seen.outcomes.push_back(end());
        } else {
            seen.outcomes.push_back(payload(std::move(**r)));
        }
    }
}

template <class Stream>
asio::awaitable<void> read_frames(Stream& stream, std::size_t calls, Observed& seen) {
    FrameReader reader;
    co_await read_into(reader, stream, calls, seen);
}

asio::awaitable<void> read_frames_async_only(stream_protocol::socket& socket, std::size_t calls, Observed& seen) {
    AsyncOnly stream{socket};
    co_await read_frames(stream, calls, seen);
}

Observed run(const Case& c, bool direct) {
    asio::io_context ctx;
    stream_protocol::socket reader(ctx), writer(ctx);
    asio::local::connect_pair(reader, writer);
    if (c.reset) {
        // Data the writer never reads makes its close a reset for the reader.
        asio::write(reader, asio::buffer("?", 1));
    }
    Observed seen;
    auto rethrow = [](std::exception_ptr e) { if (e) std::rethrow_exception(e); };
    asio::co_spawn(ctx, write_then_close(std::move(writer), c.writes), rethrow);
    if (direct) {
        asio::co_spawn(ctx, read_frames(reader, c.expected.size(), seen), rethrow);
    } else {
        asio::co_spawn(ctx, read_frames_async_only(reader, c.expected.size(), seen), rethrow);
    }
    // A reader that stops early leaves the writer blocked: bound the run instead of hanging.
    ctx.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ctx.stopped()) << "reader or writer did not finish";

    // The writer has closed: whatever read_frame left unread is still queued in the socket.
    // (Read synchronously: once a socket has reported end of stream, Asio's reactor does
    // not complete another asynchronous read on it.)
    reader.non_blocking(true);
    char buf[64];
    error_code ec;
    while (std::size_t n = reader.read_some(asio::buffer(buf), ec)) seen.unread.append(buf, n);
    return seen;
}

const error_code eof = asio::error::eof;
const error_code invalid = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
const error_code reset = asio::error::connection_reset;

TEST(FrameReader, Cases) {
    const std::string max = pattern(limits::MAX_FRAME_BYTES);
    const std::string p256 = pattern(256);
    const Case cases[] = {
        {"one byte per write", one_byte_each(frame("hello") + frame("{}")),
         {payload("hello"), payload("{}"), end()}},
        {"two frames in one write", {frame("first") + frame("second frame")},
         {payload("first"), payload("second frame"), end()}},
        {"close with nothing sent", {}, {end()}},
        {"close after two prefix bytes", {prefix(16).substr(0, 2)}, {end()}},
        {"close after three prefix bytes", {frame("abc"), prefix(16).substr(0, 3)}, {payload("abc"), end()}},
        {"close inside payload", {prefix(10) + "abcd"}, {error(eof, "early eof")}},
        {"close right after prefix", {prefix(10)}, {error(eof, "early eof")}},
        {"zero-length frame then end of stream", {prefix(0)}, {payload(""), end()}},
        {"prefix 00 01 00 00 is 256", {std::string("\x00\x01\x00\x00", 4), p256}, {payload(p256), end()}},
        {"largest frame accepted", {frame(max)}, {payload(max), end()}},
        {"one byte over the limit", {prefix(limits::MAX_FRAME_BYTES + 1) + "xyz"},
         {error(invalid, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304")}, "xyz"},
        {"length with high byte set", {prefix(0xffffffff)},
         {error(invalid, "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304")}},
        {"reset at a frame boundary", {frame("ok")},
         {payload("ok"), error(reset, "Connection reset by peer (os error 104)")}, "", true},
        {"reset inside payload", {prefix(10) + "abc"},
         {error(reset, "Connection reset by peer (os error 104)")}, "", true},
    };
    // Sockets are read directly when their bytes are there; other streams only asynchronously.
    for (const bool direct : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (direct ? "" : ", asynchronous reads only"));
            Observed seen = run(c, direct);
            EXPECT_EQ(seen.outcomes, c.expected);
            EXPECT_TRUE(seen.unread == c.unread) << seen.unread.size() << " bytes left unread, expected \"" << c.unread << '"';
        }
    }
}

// A socket that counts the reads made of it, directly or not, and notes their kinds in order:
// 'd' for a direct read, 'w' for one that waits.
struct CountingSocket {
    stream_protocol::socket& socket;
    std::size_t reads = 0;
    std::string kinds = {};

    using executor_type = stream_protocol::socket::executor_type;
    executor_type get_executor() { return socket.get_executor(); }
    bool non_blocking() const { return socket.non_blocking(); }
    void non_blocking(bool mode, error_code& ec) { socket.non_blocking(mode, ec); }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
        ++reads;
        kinds += 'd';
        return socket.read_some(buffers, ec);
    }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        ++reads;
        kinds += 'w';
        return socket.async_read_some(buffers, std::forward<Token>(token));
    }
};

// Frames that have arrived cost one read each: a payload is read with the next length prefix.
TEST(FrameReader, OneReadPerFrameWhenTheStreamIsAhead) {
    asio::io_context ctx;
    stream_protocol::socket reader(ctx), writer(ctx);
    asio::local::connect_pair(reader, writer);
    std::vector<Outcome> expected;
    std::string bytes;
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string body = pattern(1 + i % 7 * 50);
        bytes += frame(body);
        expected.push_back(payload(body));
    }
    expected.push_back(end());
    asio::write(writer, asio::buffer(bytes));
    writer.close();

    CountingSocket counted{reader};
    Observed seen;
    asio::co_spawn(ctx, read_frames(counted, expected.size(), seen), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    ctx.run();
    EXPECT_EQ(seen.outcomes, expected);
    // The first prefix, one read per frame, and the end of the stream.
    EXPECT_EQ(counted.reads, 300u + 2u);
}

// The budget of direct reads belongs to the reader: each connection's reader starts with all of
// it, reads directly `frame_read_budget` times in a row, then waits once. The first connection
// ends before its budget is spent; the second spans it twice.
TEST(FrameReader, WaitsOnceAfterEachBudgetOfDirectReads) {
    const std::size_t budget = limits::frame_read_budget;
    asio::io_context ctx;
    for (const std::size_t sent : {budget / 2, 2 * budget + 10}) {
        SCOPED_TRACE(std::to_string(sent) + " frames");
        stream_protocol::socket reader(ctx), writer(ctx);
        asio::local::connect_pair(reader, writer);
        std::string bytes;
        std::vector<Outcome> expected;
        for (std::size_t i = 0; i < sent; ++i) {
            bytes += frame("{}");
            expected.push_back(payload("{}"));
        }
        expected.push_back(end());
        asio::write(writer, asio::buffer(bytes));
        writer.close();

        CountingSocket counted{reader};
        Observed seen;
        asio::co_spawn(ctx, read_frames(counted, expected.size(), seen), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        ctx.restart();
        ctx.run();
        EXPECT_EQ(seen.outcomes, expected);
        // The first prefix, one read per frame, and the end of the stream.
        std::string kinds;
        while (kinds.size() < sent + 2) kinds += std::string(budget, 'd') + 'w';
        kinds.resize(sent + 2);
        EXPECT_EQ(counted.kinds, kinds);
    }
}

asio::awaitable<void> count_frames(stream_protocol::socket& socket, std::size_t& frames) {
    FrameReader reader;
    for (;;) {
        FrameResult r = co_await reader.read_frame(socket);
        if (!r || !*r) co_return;
        ++frames;
    }
}

TEST(FrameReader, FramesAlreadyArrivedDoNotStarveOtherWork) {
    asio::io_context ctx;
    stream_protocol::socket reader(ctx), writer(ctx);
    asio::local::connect_pair(reader, writer);
    constexpr std::size_t sent = 1000;
    std::string bytes;
    for (std::size_t i = 0; i < sent; ++i) bytes += frame("{}");
    asio::write(writer, asio::buffer(bytes));
    writer.close();

    // Every frame can be read without waiting; the handler queued behind the reader must
    // still run before the reader is through.
    std::size_t frames = 0;
    std::size_t frames_when_other_work_ran = sent;
    asio::co_spawn(ctx, count_frames(reader, frames), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    asio::post(ctx, [&] { frames_when_other_work_ran = frames; });
    ctx.run();
    EXPECT_EQ(frames, sent);
    EXPECT_LT(frames_when_other_work_ran, sent);
}

// An upgrade in place stops the reader while it waits for the next length prefix and hands the
// connection on. Bytes of that prefix arrive with the frame before it or during the wait; the
// wait is cancelled, and a new reader built from what the first kept goes on with the stream.
struct Interrupted {
    asio::io_context ctx;
    stream_protocol::socket reader{ctx}, writer{ctx};
    Interrupted() { asio::local::connect_pair(reader, writer); }

    // Runs the loop until the reader's socket has nothing queued (the pending read took it all)
    // and what that read completed has run.
    void drain() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reader.available() != 0 && std::chrono::steady_clock::now() < deadline) {
            ctx.run_one_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(reader.available(), 0u);
        ctx.poll();
    }
};


TEST(FrameReader, ACancelledWaitForTheNextPrefixKeepsItsBytesForTheNextReader) {
    const struct {
        std::size_t with_frame;  // bytes of the next prefix written together with the frame before
        std::size_t during_wait;  // bytes of it written once the reader waits
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {0, 3}, {1, 2}, {2, 1}};
    const std::string first = pattern(300), second = pattern(70000), third = "{}";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.with_frame) + " prefix bytes with the frame, " + std::to_string(c.during_wait) +
                     " during the wait");
        Interrupted link;
        const std::string next = frame(second);
        const std::size_t kept = c.with_frame + c.during_wait;
        asio::write(link.writer, asio::buffer(frame(first) + next.substr(0, c.with_frame)));

        FrameReader reader;
        EXPECT_FALSE(reader.between_frames());
        Observed seen;
        asio::co_spawn(link.ctx, read_into(reader, link.reader, 2, seen), asio::detached);
        link.drain();
        ASSERT_EQ(seen.outcomes, std::vector<Outcome>{payload(first)});
        EXPECT_TRUE(reader.between_frames());
        if (c.during_wait != 0) {
            asio::write(link.writer, asio::buffer(next.substr(c.with_frame, c.during_wait)));
            link.drain();
            EXPECT_TRUE(reader.between_frames());
        }

        link.reader.cancel();
        link.ctx.run_for(std::chrono::seconds(5));
        ASSERT_TRUE(link.ctx.stopped());
        ASSERT_EQ(seen.outcomes.size(), 2u);
        EXPECT_EQ(seen.outcomes[1].code, asio::error::operation_aborted);
        EXPECT_FALSE(reader.between_frames());
        EXPECT_EQ(reader.pending_prefix(), next.substr(0, kept));

        // The next reader, on the same socket, from the kept bytes.
        FrameReader successor{reader.pending_prefix()};
        asio::write(link.writer, asio::buffer(next.substr(kept) + frame(third)));
        link.writer.close();
        Observed after;
        link.ctx.restart();
        asio::co_spawn(link.ctx, read_into(successor, link.reader, 3, after), asio::detached);
        link.ctx.run_for(std::chrono::seconds(5));
        EXPECT_EQ(after.outcomes, (std::vector<Outcome>{payload(second), payload(third), end()}));
    }
}

// Only a wait for a length prefix may be cancelled without losing part of a frame.
TEST(FrameReader, NotBetweenFramesWhileAPayloadIsAwaited) {
    Interrupted link;
    const std::string body = pattern(1000);
    const std::string bytes = frame(body);
    for (const std::size_t written : {std::size_t{4}, std::size_t{500}}) {
        SCOPED_TRACE(std::to_string(written) + " bytes of the frame written");
        FrameReader reader;
        Observed seen;
        asio::write(link.writer, asio::buffer(bytes.substr(0, written)));
        link.ctx.restart();
        asio::co_spawn(link.ctx, read_into(reader, link.reader, 2, seen), asio::detached);
        link.drain();
        EXPECT_TRUE(seen.outcomes.empty());
        EXPECT_FALSE(reader.between_frames());
        EXPECT_EQ(reader.pending_prefix(), "");

        asio::write(link.writer, asio::buffer(bytes.substr(written)));
        link.drain();
        EXPECT_EQ(seen.outcomes, std::vector<Outcome>{payload(body)});
        EXPECT_TRUE(reader.between_frames());
        link.reader.cancel();
        link.ctx.run_for(std::chrono::seconds(5));
        ASSERT_TRUE(link.ctx.stopped());
    }
}

// The payload is read together with whatever arrived of the next prefix, all of it when the
// translator is ahead: a reader stopped right after such a frame holds the whole prefix, and the
// reader that goes on must read the frame it belongs to.
TEST(FrameReader, AWholePrefixReadWithTheFrameBeforeIsHandedOnToo) {
    Interrupted link;
    const std::string next = frame("second");
    asio::write(link.writer, asio::buffer(frame("first") + next.substr(0, 4)));
    FrameReader reader;
    Observed seen;
    asio::co_spawn(link.ctx, read_into(reader, link.reader, 1, seen), asio::detached);
    link.ctx.run_for(std::chrono::seconds(5));
    ASSERT_EQ(seen.outcomes, std::vector<Outcome>{payload("first")});
    ASSERT_EQ(reader.pending_prefix(), next.substr(0, 4));

    FrameReader successor{reader.pending_prefix()};
    asio::write(link.writer, asio::buffer(next.substr(4)));
    link.writer.close();
    Observed after;
    link.ctx.restart();
    asio::co_spawn(link.ctx, read_into(successor, link.reader, 2, after), asio::detached);
    link.ctx.run_for(std::chrono::seconds(5));
    EXPECT_EQ(after.outcomes, (std::vector<Outcome>{payload("second"), end()}));
}

}  // namespace
}  // namespace tarnwheel
