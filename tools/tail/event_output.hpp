// What the subscriber writes for each event on standard output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwheel::tail {

// The event's compact JSON text re-indented for people: two spaces per level, one member or
// element per line, empty objects and arrays kept as {} and []. Strings and numbers are
// copied unchanged; the input is the server's JSON, so it is not validated here.
std::string pretty_json(std::string_view compact);

// Writes the event as one line (or indented, when `pretty`) and flushes, so a reader of a
// pipe sees each event as it arrives.
void write_event(std::FILE* out, std::string_view json, bool pretty);

}  // namespace tarnwheel::tail
