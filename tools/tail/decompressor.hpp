// Turns one compressed message back into the event's JSON text, with the dictionary built
// into the program: the same bytes the server compresses with.
#pragma once

#include <boost/system/result.hpp>

#include <memory>
#include <span>
#include <string>

struct ZSTD_DCtx_s;

namespace tarnwheel::tail {

class Decompressor {
public:
    // Whether this build carries the dictionary; without it the subscriber asks for text.
    static bool available();

    // Only when available().
    Decompressor();
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Replaces `json` with the text of `frame`, which must be exactly one complete zstd frame.
    // The frames carry no content size, so the output grows as the frame is decoded, up to
    // limits::max_event_bytes. The error is zstd's name for the failure, or what was wrong.
    boost::system::result<void, std::string> decompress(std::span<const std::byte> frame, std::string& json);

private:
    struct FreeContext {
        void operator()(ZSTD_DCtx_s* context) const noexcept;
    };
    std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
};

}  // namespace tarnwheel::tail
