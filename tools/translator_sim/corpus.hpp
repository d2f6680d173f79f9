// A fixed sample of generated events on disk, for tests and for training the compression
// dictionary.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwheel::sim {

struct CorpusOptions {
    std::uint64_t count = 0;
    std::uint64_t seed = 1;
    std::string out;     // JSON-lines file, or a directory with `files`
    bool files = false;  // one file per event (no trailing newline) instead of one line per event
};

// Writes the corpus and returns 0; failures to write throw.
int write_corpus(const CorpusOptions& options);

}  // namespace tarnwheel::sim
