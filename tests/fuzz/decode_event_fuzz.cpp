// Any payload: decoding must not crash, hang or leak, an error must say where
// reading stopped, and an accepted event must survive a round trip unchanged.
#include "core/event_json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarnwheel;
    const auto decoded = decode_event(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) {
        if (decoded.error().message.find(" at line ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string encoded = encode_event(*decoded);
    const auto again = decode_event(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    if (encode_event(*again) != encoded) std::abort();
    return 0;
}
