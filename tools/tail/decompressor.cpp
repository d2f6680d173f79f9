/*
 * Decompresses one zstd frame per call into a string, using the built-in dictionary. Each object
 * owns its context, while the digested dictionary is shared and only referred to. Setup failure
 * throws from the constructor, whereas a bad frame comes back as an error text.
 */
#include "tools/tail/decompressor.hpp"

#include "server/compression/dictionary.hpp"
#include "tools/tail/limits.hpp"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

namespace tarnwheel::tail {

namespace {

struct FreeDDict {
    void operator()(ZSTD_DDict* dict) const noexcept { ZSTD_freeDDict(dict); }
};

// The dictionary digested once for the whole run; every message refers to it.
const ZSTD_DDict* digested_dictionary() {
    static const std::unique_ptr<ZSTD_DDict, FreeDDict> digested = [] {
        const auto bytes = builtin_dictionary();
        // ZSTD_createDDict copies the bytes, so the result does not depend on `bytes` after this.
        return std::unique_ptr<ZSTD_DDict, FreeDDict>{ZSTD_createDDict(bytes->data(), bytes->size())};
    }();
    return digested.get();
}

}  // namespace

void Decompressor::FreeContext::operator()(ZSTD_DCtx_s* context) const noexcept { ZSTD_freeDCtx(context); }

bool Decompressor::available() { return dictionary_available(); }

Decompressor::Decompressor() : context_(ZSTD_createDCtx()) {
    const ZSTD_DDict* dictionary = digested_dictionary();
    if (!context_ || !dictionary || ZSTD_isError(ZSTD_DCtx_refDDict(context_.get(), dictionary))) {
        throw std::runtime_error("cannot set up zstd decompression with the built-in dictionary");
    }
}

Decompressor::~Decompressor() = default;

// Use `json` only on success: after an error it may hold partial output with zero padding.
boost::system::result<void, std::string> Decompressor::decompress(std::span<const std::byte> frame,
                                                                  std::string& json) {
    // Clears what a failed frame left behind but keeps the dictionary reference, which a parameter
    // reset would drop.
    ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only);
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    // First guess at the size: a 100-byte frame gets 400 bytes, a 20-byte one the minimum of 256.
    std::size_t room = std::clamp<std::size_t>(4 * frame.size(), 256, limits::max_event_bytes);
    std::size_t produced = 0;
    for (;;) {
        json.resize(room);
        // Rebuilt each round because resize may move the buffer; `produced` makes zstd append
        // after the earlier output.
        ZSTD_outBuffer output{json.data(), json.size(), produced};
        const std::size_t remaining = ZSTD_decompressStream(context_.get(), &output, &input);
        produced = output.pos;
        if (ZSTD_isError(remaining)) return std::string{ZSTD_getErrorName(remaining)};
        // Zero means the frame is complete and flushed. Leftover input, even a second frame, is
        // refused.
        if (remaining == 0) {
            json.resize(produced);
            if (input.pos != input.size) return std::string{"data after the end of the zstd frame"};
            return {};
        }
        if (output.pos < output.size) {
            // Room was left, so zstd took everything it could: the frame is cut short.
            if (input.pos == input.size) return std::string{"zstd frame is truncated"};
            continue;
        }
        if (room == limits::max_event_bytes) {
            return "event is larger than " + std::to_string(limits::max_event_bytes) + " bytes";
        }
        // Capped so that `room` lands exactly on the limit, which the equality test above relies
        // on to stop.
        room = std::min(2 * room, limits::max_event_bytes);
    }
}

}  // namespace tarnwheel::tail
