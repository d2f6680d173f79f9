#include "server/compression/compression.hpp"

#include "server/compression/dictionary.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace tarnwheel {

namespace {

constexpr int compression_level = 3;

struct FreeCDict {
    void operator()(ZSTD_CDict* dict) const noexcept { ZSTD_freeCDict(dict); }
};
struct FreeCCtx {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

// The dictionary digested once, for level 3 (a referenced dictionary's level is the one
// used), so no message pays for loading it. Called only when the dictionary is available.
const ZSTD_CDict* digested_dictionary() {
    static const std::unique_ptr<ZSTD_CDict, FreeCDict> digested = [] {
        const auto dictionary = builtin_dictionary();
        return std::unique_ptr<ZSTD_CDict, FreeCDict>{
            ZSTD_createCDict(dictionary->data(), dictionary->size(), compression_level)};
    }();
    return digested.get();
}

// One context per thread, set up once with the digested dictionary (and tried again after
// a failed set-up); a compression runs start to end without waiting, so nothing else uses
// the context meanwhile.
ZSTD_CCtx* thread_context(const ZSTD_CDict* dictionary) {
    thread_local std::unique_ptr<ZSTD_CCtx, FreeCCtx> context;
    if (!context) {
        std::unique_ptr<ZSTD_CCtx, FreeCCtx> made{ZSTD_createCCtx()};
        if (made && !ZSTD_isError(ZSTD_CCtx_refCDict(made.get(), dictionary))) context = std::move(made);
    }
    return context.get();
}

std::string error_text(ZSTD_ErrorCode code) { return ZSTD_getErrorString(code); }

}  // namespace

boost::system::result<void, std::string> compress_json(std::string_view json, std::string& out) {
    if (!dictionary_available()) return std::string{"zstd dictionary not vendored — compress=true unavailable"};
    const ZSTD_CDict* digested = digested_dictionary();
    // The built-in dictionary is well formed (the tests check it), so only memory can fail here.
    if (!digested) return error_text(ZSTD_error_memory_allocation);
    ZSTD_CCtx* context = thread_context(digested);
    if (!context) return error_text(ZSTD_error_memory_allocation);
    // Drops whatever a failed frame left behind; parameters and dictionary stay.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_only);

    const std::size_t start = out.size();
    std::size_t room = json.size() / 2;  // JSON compresses well below half its size
    out.resize(start + room);
    ZSTD_inBuffer input{json.data(), json.size(), 0};
    ZSTD_outBuffer output{out.data() + start, room, 0};

    // The whole text goes in with ZSTD_e_continue before the frame is ended, so the size is
    // never announced: the header carries no content size and the window does not depend on
    // the length, the same frame as a plain streaming compression makes.
    ZSTD_EndDirective directive = ZSTD_e_continue;
    for (;;) {
        if (output.pos == output.size) {
            room = std::max<std::size_t>(2 * room, 64);
            out.resize(start + room);
            output.dst = out.data() + start;
            output.size = room;
        }
        const std::size_t remaining = ZSTD_compressStream2(context, &output, &input, directive);
        if (ZSTD_isError(remaining)) {
            out.resize(start);
            return std::string{ZSTD_getErrorName(remaining)};
        }
        if (directive == ZSTD_e_continue) {
            if (input.pos == input.size) directive = ZSTD_e_end;
        } else if (remaining == 0) {
            break;
        }
    }
    out.resize(start + output.pos);
    return {};
}

boost::system::result<std::string, std::string> compress_json(std::string_view json) {
    std::string frame;
    if (auto done = compress_json(json, frame); !done) return {boost::system::in_place_error, done.error()};
    return {boost::system::in_place_value, std::move(frame)};
}

}  // namespace tarnwheel
