#include "server/compression/dictionary.hpp"

#if TARNWHEEL_WITH_DICTIONARY
// The dictionary file is assembled into read-only data; the build passes its path in
// TARNWHEEL_DICTIONARY_FILE and rebuilds this file when the dictionary changes.
asm(".section .rodata.tarnwheel_dictionary,\"a\",@progbits\n"
    ".balign 16\n"
    "tarnwheel_dictionary_begin:\n"
    ".incbin \"" TARNWHEEL_DICTIONARY_FILE "\"\n"
    "tarnwheel_dictionary_end:\n"
    ".previous\n");
extern "C" const std::byte tarnwheel_dictionary_begin[];
extern "C" const std::byte tarnwheel_dictionary_end[];
#endif

namespace tarnwheel {

std::optional<std::span<const std::byte>> builtin_dictionary() {
#if TARNWHEEL_WITH_DICTIONARY
    static const std::optional<std::span<const std::byte>> dictionary =
        std::span<const std::byte>{tarnwheel_dictionary_begin, tarnwheel_dictionary_end};
    return dictionary;
#else
    return std::nullopt;
#endif
}

bool dictionary_available() {
    static const bool available = builtin_dictionary().has_value();
    return available;
}

}  // namespace tarnwheel
