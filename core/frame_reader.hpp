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
#include <cstdint>
#include <optional>
#include <string>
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

}  // namespace frame_detail

// Reads the next frame. A peer that closes at a frame boundary, or inside the length
// prefix, ends the stream cleanly; after an error the stream is out of step and must be
// abandoned. The payload is read into one buffer of exactly its length, allocated only
// after the length has been checked.
template <class AsyncReadStream>
boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream) {
    namespace asio = boost::asio;

    std::array<unsigned char, 4> prefix;
    {
        auto [ec, n] = co_await asio::async_read(stream, asio::buffer(prefix),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::nullopt;
        if (ec) co_return frame_detail::read_error(ec);
    }

    const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                                 std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
    if (length > limits::MAX_FRAME_BYTES) co_return frame_detail::frame_too_large(length);

    if (length == 0) co_return std::string{};

    std::string payload(length, '\0');
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(payload),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return frame_detail::early_eof();
    if (ec) co_return frame_detail::read_error(ec);
    co_return std::move(payload);
}

}  // namespace tarnwheel
