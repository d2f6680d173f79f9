// Cutting the translator stream into frames: a 4-byte little-endian payload length,
// then that many bytes of one JSON event.
#pragma once

#include "core/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwheel {

// Why a frame could not be read; `message` is the text operators see.
struct FrameError {
    boost::system::error_code code;
    std::string message;
};

// A payload, std::nullopt for a clean end of stream, or the error that ended the stream.
using FrameResult = boost::system::result<std::optional<std::string>, FrameError>;

namespace frame_detail {

FrameError read_error(const boost::system::error_code& ec);   // message: os_error_text(ec)
FrameError early_eof();                                        // peer closed inside a payload
FrameError frame_too_large(std::uint32_t length);              // length above MAX_FRAME_BYTES

// Sockets, which can be read without waiting when their bytes have already arrived.
template <class Stream>
concept DirectlyReadable = requires(Stream& s, boost::system::error_code& ec, boost::asio::mutable_buffer b) {
    { s.non_blocking() } -> std::convertible_to<bool>;
    s.non_blocking(true, ec);
    { s.read_some(b, ec) } -> std::convertible_to<std::size_t>;
};

}  // namespace frame_detail

// Cuts one connection's stream into frames. It keeps only the next frame's length prefix, as
// far as it has arrived: each payload is read together with the prefix that follows it, so a
// translator that is ahead costs one read per frame. After an error or the end of the stream the
// reader is done with that connection; a new connection takes a new reader.
//
// An asynchronous read costs a trip through the reactor and the executor's queue even when the
// bytes are already there, several times the cost of the read itself: a socket is therefore first
// read directly (in non-blocking mode), and waited on only for what has not arrived yet. After
// `frame_read_budget` direct reads in a row the reader goes through its executor's queue once, so
// that a translator writing faster than we read cannot starve other work.
class FrameReader {
public:
    FrameReader() = default;
    // Goes on with a connection whose next frame's first bytes (at most its length prefix) were
    // read by a reader before it: a connection handed over by an upgrade in place.
    explicit FrameReader(std::string_view next_prefix) {
        assert(next_prefix.size() <= prefix_.size());
        prefix_size_ = next_prefix.copy(reinterpret_cast<char*>(prefix_.data()), prefix_.size());
    }

    // Waiting for the next frame's length prefix: cancelling the wait now loses nothing, since the
    // bytes of it that arrived are kept (pending_prefix()).
    bool between_frames() const noexcept { return between_frames_; }
    // The bytes of the next frame read so far: at most its length prefix, which a payload's read
    // takes with it when the translator is ahead.
    std::string pending_prefix() const { return {reinterpret_cast<const char*>(prefix_.data()), prefix_size_}; }

    // Reads the next frame. A peer that closes at a frame boundary, or inside the length
    // prefix, ends the stream cleanly; after an error the stream is out of step and must be
    // abandoned. The payload is read into one buffer of exactly its length, allocated only
    // after the length has been checked. A socket is switched to non-blocking mode (which
    // affects only its synchronous operations).
    template <class AsyncReadStream>
    boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream) {
        namespace asio = boost::asio;

        if (prefix_size_ < prefix_.size()) {
            const auto missing = asio::buffer(prefix_) + prefix_size_;
            between_frames_ = true;
            auto [ec, n] = co_await read_at_least(stream, missing, asio::mutable_buffer{}, missing.size());
            between_frames_ = false;
            prefix_size_ += n;  // a wait cancelled part way keeps what came
            if (ec == asio::error::eof) co_return std::nullopt;
            if (ec) co_return frame_detail::read_error(ec);
        }
        prefix_size_ = 0;

        const std::uint32_t length = std::uint32_t{prefix_[0]} | std::uint32_t{prefix_[1]} << 8 |
                                     std::uint32_t{prefix_[2]} << 16 | std::uint32_t{prefix_[3]} << 24;
        if (length > limits::MAX_FRAME_BYTES) co_return frame_detail::frame_too_large(length);

        if (length == 0) co_return std::string{};

        std::string payload(length, '\0');
        auto [ec, n] = co_await read_at_least(stream, asio::buffer(payload), asio::buffer(prefix_), length);
        if (ec == asio::error::eof) co_return frame_detail::early_eof();
        if (ec) co_return frame_detail::read_error(ec);
        prefix_size_ = n - length;
        co_return std::move(payload);
    }

private:
    // Reads at least `minimum` bytes into `first`, and whatever then arrived of `second` in the
    // same read; returns the error and the bytes read.
    template <class Stream>
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_at_least(
        Stream& stream, boost::asio::mutable_buffer first, boost::asio::mutable_buffer second, std::size_t minimum) {
        namespace asio = boost::asio;
        assert(minimum > 0 && minimum <= first.size());
        std::size_t done = 0;
        if constexpr (frame_detail::DirectlyReadable<Stream>) {
            boost::system::error_code ec;
            if (direct_reads_left_ > 0 && !stream.non_blocking()) stream.non_blocking(true, ec);
            if (direct_reads_left_ > 0 && !ec) {
                done = stream.read_some(std::array{first, second}, ec);
                if (ec == asio::error::would_block) {
                    done = 0;
                } else if (ec || done >= minimum) {
                    if (!ec) --direct_reads_left_;
                    co_return std::pair{ec, done};
                }
            }
        }
        direct_reads_left_ = limits::frame_read_budget;  // this read waits: queued work gets its turn
        auto [ec, n] = co_await asio::async_read(stream, std::array{first + done, second},
                                                 asio::transfer_at_least(minimum - done),
                                                 asio::as_tuple(asio::use_awaitable));
        co_return std::pair{ec, done + n};
    }

    std::array<unsigned char, 4> prefix_{};
    std::size_t prefix_size_ = 0;  // bytes of prefix_ that have arrived
    bool between_frames_ = false;
    std::uint32_t direct_reads_left_ = limits::frame_read_budget;  // before the next read that waits
};

}  // namespace tarnwheel
