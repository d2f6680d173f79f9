// Any bytes a client may send: the reader must not crash, hang or read out of bounds, and
// the way the bytes are split into reads must not change what it reports. The first byte
// sets the size of the reads (1 to 256 bytes), the rest is the stream.
#include "server/websocket/client_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tarnwheel;

// Each report as text, up to the end of the stream (a Close or a violation).
std::vector<std::string> read_all(std::vector<unsigned char> stream, std::size_t chunk) {
    ClientFrameReader reader;
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::span<unsigned char> input{stream.data() + at, std::min(chunk, stream.size() - at)};
        while (const auto control = reader.next(input)) {
            if (control->payload.size() > 125) std::abort();
            std::string report(1, static_cast<char>('0' + static_cast<int>(control->kind)));
            report.append(control->payload.begin(), control->payload.end());
            if (control->code) report += "#" + std::to_string(*control->code);
            report += control->violation;
            seen.push_back(std::move(report));
            if (control->kind != ClientControl::Kind::ping) return seen;
        }
        if (!input.empty()) std::abort();
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = std::size_t{data[0]} + 1;
    const std::vector<unsigned char> stream(data + 1, data + size);
    if (read_all(stream, chunk) != read_all(stream, stream.size() + 1)) std::abort();
    return 0;
}
