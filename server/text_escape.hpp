// How text of any origin goes into a log line or an error report: control characters never
// reach the output as they are, so the text cannot end a line or drive a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarnwheel {

// `text` between double quotes, with the quote, the backslash and control characters
// escaped by backslash: \" \\ \n \r \t \0, and any other control character, C1 ones
// (U+0080 to U+009F) included, as \u{1b}.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// `text` without quotes, with only its control characters escaped as append_quoted does.
void append_escaping_controls(std::string& out, std::string_view text);

}  // namespace tarnwheel
