// The layout of the programs' --help and of their usage errors, shared by tarnwheel-server and
// tarnwheel-tail. The help is read in terminals of 80 columns and turned into manual pages by
// help2man, so every line fits in 80 columns and an option's names stand apart from its
// description: two columns when the names are short, else the description on the next lines.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace tarnwheel {

class HelpFormatter : public CLI::Formatter {
public:
    static constexpr std::size_t width = 80;
    static constexpr std::size_t description_column = 24;

    HelpFormatter();

    // The usage line first, then the program's description and the options.
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_description(const CLI::App* app) const override;
    std::string make_option(const CLI::Option* option, bool is_positional) const override;
    // "-h, --help"
    std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
    // Only the value's name; the default, the variable and the exclusions are said in words
    // after the description.
    std::string make_option_opts(const CLI::Option* option) const override;
    std::string make_option_desc(const CLI::Option* option) const override;
};

// Installs the formatter on `app`, with help and version flag descriptions written as sentences.
void use_help_formatter(CLI::App& app);

// A usage error's text: the parser's message, the usage line and where to find more.
std::string usage_error_text(const CLI::App* app, const CLI::Error& error);

}  // namespace tarnwheel
