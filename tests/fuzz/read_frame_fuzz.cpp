// Any byte stream, delivered in chunks of any size, read directly or waited for:
// read_frame must not crash, hang or leak, and the frames it returns must be
// exactly the stream's content.
//
// Input: one byte giving the chunk size (1 to 256), one byte whose bits say in
// turn whether a direct read finds nothing yet, then the stream.
#include "core/event_json.hpp"
#include "core/frame_reader.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace tarnwheel;

// A stream over memory that hands out at most `chunk` bytes per read, then
// reports end of stream. Like a socket it can also be read directly, where a
// read may find nothing yet (would_block) as `pattern` says.
class ChunkedStream {
public:
    using executor_type = asio::any_io_executor;

    ChunkedStream(executor_type executor, std::span<const std::uint8_t> data, std::size_t chunk, std::uint8_t pattern)
        : executor_(std::move(executor)), data_(data), chunk_(chunk), pattern_(pattern) {}

    executor_type get_executor() const { return executor_; }

    bool non_blocking() const { return non_blocking_; }
    void non_blocking(bool mode, boost::system::error_code& ec) {
        non_blocking_ = mode;
        ec = {};
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (!non_blocking_) std::abort();  // a blocking read would stall the reader's thread
        if ((pattern_ >> (direct_reads_++ % 8)) & 1) {
            ec = asio::error::would_block;
            return 0;
        }
        return take(buffers, ec);
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& target) {
                boost::system::error_code ec;
                const std::size_t n = take(target, ec);
                asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
            },
            token, buffers);
    }

private:
    template <class MutableBufferSequence>
    std::size_t take(const MutableBufferSequence& target, boost::system::error_code& ec) {
        ec = {};
        if (data_.empty()) {
            ec = asio::error::eof;
            return 0;
        }
        const std::size_t n = asio::buffer_copy(target, asio::buffer(data_.data(), std::min(chunk_, data_.size())));
        data_ = data_.subspan(n);
        return n;
    }

    executor_type executor_;
    std::span<const std::uint8_t> data_;
    std::size_t chunk_;
    std::uint8_t pattern_;
    unsigned direct_reads_ = 0;
    bool non_blocking_ = false;
};

void check(bool condition) {
    if (!condition) std::abort();
}

asio::awaitable<void> read_all(ChunkedStream& stream, std::span<const std::uint8_t> input) {
    std::size_t consumed = 0;  // bytes of the input accounted for by the frames read
    FrameReader reader;
    for (;;) {
        const auto frame = co_await reader.read_frame(stream);
        const std::size_t left = input.size() - consumed;
        if (!frame) {
            check(left >= 4);  // a clean end is reported for anything shorter
            const std::uint32_t length = input[consumed] | input[consumed + 1] << 8 | input[consumed + 2] << 16 |
                                         std::uint32_t{input[consumed + 3]} << 24;
            if (length > limits::MAX_FRAME_BYTES) {
                check(frame.error().message == "frame " + std::to_string(length) +
                                                   " bytes exceeds MAX_FRAME_BYTES=" +
                                                   std::to_string(limits::MAX_FRAME_BYTES));
            } else {
                check(frame.error().message == "early eof" && left - 4 < length);
            }
            co_return;
        }
        if (!*frame) {
            check(left < 4);
            co_return;
        }
        const std::string& payload = **frame;
        check(left >= 4 + payload.size());
        check(std::equal(payload.begin(), payload.end(), input.begin() + static_cast<std::ptrdiff_t>(consumed + 4),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
        consumed += 4 + payload.size();
        (void)decode_event(payload);  // as the translator client does with every frame
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> input(data + 2, size - 2);

    asio::io_context io;
    ChunkedStream stream(io.get_executor(), input, chunk, data[1]);
    bool finished = false;
    asio::co_spawn(io, read_all(stream, input), [&finished](std::exception_ptr error) {
        if (error) std::abort();
        finished = true;
    });
    io.run();
    check(finished);
    return 0;
}
