// The zstd dictionary built into the program, which compressing subscribers decompress with.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace tarnwheel {

// Size and ID of the built-in dictionary; subscribers check frames against the ID.
inline constexpr std::size_t dictionary_size = 112640;
inline constexpr unsigned dictionary_id = 1612007021;

// The dictionary's bytes, or nullopt in a build without it. Settled once on first use,
// the same for the whole run; the bytes are static and borrowed by every caller.
std::optional<std::span<const std::byte>> builtin_dictionary();

// Whether subscribers may ask for compression.
bool dictionary_available();

}  // namespace tarnwheel
