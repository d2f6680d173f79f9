// Compressed size and cost per event on a corpus of translator frames, one file per event
// (`tarnwheel-translator-sim corpus --files`): each payload is decoded and re-encoded to the
// JSON subscribers receive, then compressed the way the server does (digested dictionary,
// retained per-thread context) and, for comparison, with a fresh context that loads the
// dictionary for every message.
#include "core/event_json.hpp"
#include "server/compression/compression.hpp"
#include "server/compression/dictionary.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace tarnwheel;
namespace {

std::vector<std::string> load_corpus(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{directory}) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> texts;
    for (const auto& file : files) {
        std::ifstream in{file, std::ios::binary};
        const std::string payload{std::istreambuf_iterator<char>{in}, {}};
        auto event = decode_event(payload);
        if (!event) {
            std::fprintf(stderr, "skipping %s: %s\n", file.c_str(), event.error().message.c_str());
            continue;
        }
        texts.push_back(encode_event(*event));
    }
    return texts;
}

// This thread's CPU time: on a busy machine wall time would count other processes too.
double cpu_nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e9 + now.tv_nsec;
}

// Mean CPU nanoseconds per call of `compress` over the corpus, best of a few passes.
template <class Compress>
double nanoseconds_per_event(const std::vector<std::string>& texts, Compress compress) {
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        const double start = cpu_nanoseconds();
        for (const auto& text : texts) compress(text);
        const double ns = (cpu_nanoseconds() - start) / texts.size();
        if (pass == 0 || ns < best) best = ns;
    }
    return best;
}

std::size_t fresh_context_frame_size(const std::string& json) {
    const auto dictionary = *builtin_dictionary();
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{ZSTD_createCCtx(), &ZSTD_freeCCtx};
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_loadDictionary(context.get(), dictionary.data(), dictionary.size());
    std::string out(ZSTD_compressBound(json.size()), '\0');
    ZSTD_inBuffer input{json.data(), json.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_continue);
    while (ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end) > 0) {
    }
    return output.pos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    if (!dictionary_available()) {
        std::fprintf(stderr, "built without the dictionary\n");
        return 1;
    }
    const auto texts = load_corpus(argv[1]);
    if (texts.empty()) {
        std::fprintf(stderr, "no events in %s\n", argv[1]);
        return 1;
    }

    std::size_t json_bytes = 0, frame_bytes = 0;
    for (const auto& text : texts) {
        json_bytes += text.size();
        auto frame = compress_json(text);
        if (!frame) {
            std::fprintf(stderr, "compression failed: %s\n", frame.error().c_str());
            return 1;
        }
        frame_bytes += frame->size();
    }
    const double retained = nanoseconds_per_event(texts, [](const std::string& text) { compress_json(text); });
    const double fresh = nanoseconds_per_event(texts, [](const std::string& text) { fresh_context_frame_size(text); });

    std::printf("events                 %zu\n", texts.size());
    std::printf("json bytes             %zu (mean %.1f)\n", json_bytes, double(json_bytes) / texts.size());
    std::printf("compressed bytes       %zu (mean %.1f)\n", frame_bytes, double(frame_bytes) / texts.size());
    std::printf("ratio compressed/json  %.4f\n", double(frame_bytes) / json_bytes);
    std::printf("CPU ns per event, retained dictionary and context   %.0f\n", retained);
    std::printf("CPU ns per event, fresh context loading dictionary  %.0f\n", fresh);
    return 0;
}
