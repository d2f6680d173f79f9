/*
 * Builds the --help text as a set of overrides on CLI::Formatter and the text of usage errors
 * beside it. make_help joins the sections; for the option lists it calls the base class, which
 * comes back through make_option for an entry, and that in turn asks the name, value and
 * description overrides for its pieces. Descriptions pass through append_wrapped, which measures
 * nothing already written, so its callers must pass the column where the output stands.
 */
#include "server/config/help_formatter.hpp"

#include <memory>
#include <string_view>

namespace tarnwheel {

namespace {

// Appends `text` as words wrapped at HelpFormatter::width. The output is at column `column`
// when this starts, and lines after the first start at column `indent`; a line break in `text`
// starts a new line there.
void append_wrapped(std::string& out, std::string_view text, std::size_t column, std::size_t indent) {
    // False at the start even when names precede the text: the first word of a line takes no space
    // and never wraps, so a word too long for the line overflows instead of looping or leaving an
    // empty line.
    bool line_has_words = false;
    const auto new_line = [&] {
        out += '\n';
        out.append(indent, ' ');
        column = indent;
        line_has_words = false;
    };
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(" \n");
        const std::string_view word = text.substr(0, end);
        if (!word.empty()) {
            // The joining space counts: at column 75 a word of 4 fits exactly (75 + 5 = 80), one
            // of 5 wraps.
            const std::size_t needed = word.size() + (line_has_words ? 1 : 0);
            if (line_has_words && column + needed > HelpFormatter::width) new_line();
            if (line_has_words) {
                out += ' ';
                ++column;
            }
            out.append(word);
            column += word.size();
            line_has_words = true;
        }
        // Must come before the lines below: with npos there is no character to look at, and npos +
        // 1 is 0, which would remove nothing and loop forever.
        if (end == std::string_view::npos) break;
        if (text[end] == '\n') new_line();
        text.remove_prefix(end + 1);
    }
}

// `text` with a full stop at its end, so that more sentences can follow it.
std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

}  // namespace

// For the parts the base class still lays out itself, such as the list of subcommands.
HelpFormatter::HelpFormatter() { column_width(description_column); }

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::string out = make_usage(app, std::move(name));
    if (const std::string description = make_description(app); !description.empty()) out += "\n" + description;
    out += make_positionals(app);
    out += make_groups(app, mode);
    out += make_subcommands(app, mode);
    if (const std::string footer = make_footer(app); !footer.empty()) out += "\n" + footer;
    return out;
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
    const std::string& description = app->get_description();
    if (description.empty()) return {};
    std::string out;
    append_wrapped(out, description, 0, 0);
    return out + '\n';
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const {
    std::string out = "  " + make_option_name(option, is_positional) + make_option_opts(option);
    const std::string description = make_option_desc(option);
    if (!description.empty()) {
        // Two spaces at least between the names and the description, or a line of its own.
        if (out.size() + 2 <= description_column) {
            // "  -h, --help" is 12 long and gets 12 spaces; 22 is the longest that still shares
            // its line.
            out.append(description_column - out.size(), ' ');
        } else {
            out += '\n';
            out.append(description_column, ' ');
        }
        append_wrapped(out, description, description_column, description_column);
    }
    return out + '\n';
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
    if (is_positional) return option->get_name(true, false);
    std::string names;
    // Short names come first, so a long one takes the comma only when something precedes it.
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    return names;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
    // A type size of 0 marks a flag, which takes no value.
    if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
    return " " + option->get_type_name();
}

std::string HelpFormatter::make_option_desc(const CLI::Option* option) const {
    std::string out = sentence(option->get_description());
    // With no description this leaves a leading space, which append_wrapped drops as an empty
    // word.
    if (!option->get_default_str().empty()) out += " Default: " + option->get_default_str() + ".";
    if (!option->get_envname().empty()) out += " Read from " + option->get_envname() + " when not given.";
    if (!option->get_excludes().empty()) {
        out += " Not together with";
        std::string_view separator = " ";
        for (const CLI::Option* other : option->get_excludes()) {
            out += separator;
            out += other->get_name();
            separator = ", ";
        }
        out += '.';
    }
    return out;
}

void use_help_formatter(CLI::App& app) {
    app.formatter(std::make_shared<HelpFormatter>());
    // Replaces the help flag that CLI::App sets up by itself.
    app.set_help_flag("-h,--help", "Print this help and exit.");
}

std::string usage_error_text(const CLI::App* app, const CLI::Error& error) {
    // HelpFormatter leaves make_usage alone, so a plain base formatter lays the line out as --help
    // does.
    return std::string(error.what()) + "\n" + CLI::Formatter().make_usage(app, app->get_name()) +
           "\nFor more information, try '--help'.\n";
}

}  // namespace tarnwheel
