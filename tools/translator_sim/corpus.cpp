/*
 * Draws events from one generator and writes them as JSON. With files set, each event goes to its
 * own file as it is made; otherwise the lines gather in memory and are written in one go at the
 * end, so a large count needs memory for the whole text.
 */
#include "tools/translator_sim/corpus.hpp"

#include "core/event_json.hpp"
#include "tools/translator_sim/generator.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnwheel::sim {

namespace {

// Corpus events are stamped from a fixed start a millisecond apart, so the corpus depends
// on the seed alone.
constexpr std::int64_t corpus_start_us = 1'700'000'000'000'000;
constexpr std::int64_t corpus_spacing_us = 1'000;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write stays recorded in the stream, so this one check covers all three
    // steps.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int write_corpus(const CorpusOptions& options) {
    EventGenerator generator(options.seed);
    std::string text;
    if (options.files) std::filesystem::create_directories(options.out);
    for (std::uint64_t i = 0; i < options.count; ++i) {
        const auto time_us = corpus_start_us + static_cast<std::int64_t>(i) * corpus_spacing_us;
        if (options.files) {
            char name[32];
            // Zero padding makes names sort in number order up to 99'999'999; the longest 64-bit
            // number just fits the 32 bytes.
            std::snprintf(name, sizeof name, "event-%08llu.json", static_cast<unsigned long long>(i));
            write_file(std::filesystem::path(options.out) / name, encode_event(generator.next(time_us)));
        } else {
            encode_event(generator.next(time_us), text);
            text += '\n';
        }
    }
    if (!options.files) write_file(options.out, text);
    return 0;
}

}  // namespace tarnwheel::sim
