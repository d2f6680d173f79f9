// Checks the layout of a program's --help: every line fits in 80 columns, and each entry of
// the Options and Positionals lists gives its names and value name alone before two spaces or
// the end of the line, so no description or note runs into them.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwheel::test {

// One text per fault, naming the line.
inline std::vector<std::string> help_layout_faults(std::string_view help) {
    static const std::regex entry_names{R"(  (-[A-Za-z], )?(--[a-z][a-z-]*|[A-Z]+)( [A-Z][A-Z,.]*)?)"};
    std::vector<std::string> faults;
    std::istringstream lines{std::string(help)};
    bool in_list = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 80) faults.push_back("longer than 80 columns: " + line);
        if (line.empty() || line.back() == ':') {
            in_list = line == "Options:" || line == "Positionals:";
            continue;
        }
        if (!in_list || !line.starts_with("  ") || line.starts_with("   ")) continue;
        const std::string names = line.substr(0, line.find("  ", 2));
        if (!std::regex_match(names, entry_names)) faults.push_back("names run into the text: " + line);
    }
    return faults;
}

}  // namespace tarnwheel::test
