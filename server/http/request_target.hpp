// The two parts of a request target, split at its first "?": the path, which routes the
// request, and the query, which the handler reads.
#pragma once

#include <string_view>

namespace tarnwheel::http {

// Everything before the first "?", or the whole target.
inline std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Everything after the first "?", or empty.
inline std::string_view query_of(std::string_view target) {
    const auto mark = target.find('?');
    return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

}  // namespace tarnwheel::http
