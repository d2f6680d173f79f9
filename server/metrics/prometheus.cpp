/*
 * Registers metric families under checked names and renders them as exposition text. The public
 * creators go through add_family, which builds the metric inside a map node and returns a
 * reference into it, so updates need no further lookup. Rendering walks that map under the
 * registry's mutex and takes a vector's own mutex inside it; code that holds a vector's mutex must
 * therefore not call into the registry. Updates take neither lock, so one exposition is not a
 * single snapshot across metrics.
 */
#include "server/metrics/prometheus.hpp"

#include <charconv>
#include <stdexcept>

namespace tarnwheel::prometheus {
namespace {

bool is_letter_or_underscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool valid_metric_name(std::string_view name) {
    if (name.empty() || is_digit(name.front())) return false;
    for (char c : name) {
        if (!is_letter_or_underscore(c) && !is_digit(c) && c != ':') return false;
    }
    return true;
}

// [a-zA-Z_][a-zA-Z0-9_]*, without the "__" prefix that Prometheus reserves for itself.
bool valid_label_name(std::string_view name) {
    if (name.empty() || is_digit(name.front()) || name.starts_with("__")) return false;
    for (char c : name) {
        if (!is_letter_or_underscore(c) && !is_digit(c)) return false;
    }
    return true;
}

// Help text escapes backslash and line feed; label values also escape the double quote.
void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
    // Going byte by byte keeps UTF-8 intact, since no byte of a multi-byte character equals these
    // ASCII ones. The label value a"b becomes a\"b, while help text keeps it as it is.
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && escape_quote) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

template <class Integer>
void append_number(std::string& out, Integer value) {
    // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so the conversion cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

template <class Integer>
void append_sample(std::string& out, std::string_view name, Integer value) {
    out += name;
    out += ' ';
    append_number(out, value);
    out += '\n';
}

void append_header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    append_escaped(out, help, false);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

Counter& CounterVec::with_label_value(std::string_view value) {
    // Held across both lookup and insertion, so threads selecting the same new value get one
    // child.
    std::lock_guard lock(mutex_);
    auto found = children_.find(value);
    if (found == children_.end()) found = children_.try_emplace(std::string(value)).first;
    return found->second;
}

Registry& Registry::global() {
    static Registry* const registry = new Registry();
    return *registry;
}

template <class Metric, class... Args>
Metric& Registry::add_family(std::string name, std::string help, Args&&... args) {
    if (!valid_metric_name(name)) throw std::invalid_argument("invalid metric name: " + name);
    std::lock_guard lock(mutex_);
    // `name` is copied, not moved, because the duplicate message below still needs it. The metric
    // is constructed in place, as its atomics or mutex cannot be moved.
    auto [family, inserted] =
        families_.try_emplace(name, std::move(help), std::in_place_type<Metric>, std::forward<Args>(args)...);
    if (!inserted) throw std::logic_error("metric registered twice: " + name);
    return std::get<Metric>(family->second.metric);
}

Gauge& Registry::gauge(std::string name, std::string help) {
    return add_family<Gauge>(std::move(name), std::move(help));
}

Counter& Registry::counter(std::string name, std::string help) {
    return add_family<Counter>(std::move(name), std::move(help));
}

CounterVec& Registry::counter_vec(std::string name, std::string help, std::string label_name) {
    // Checked before add_family, so a bad label name leaves nothing registered.
    if (!valid_label_name(label_name)) throw std::invalid_argument("invalid label name: " + label_name);
    return add_family<CounterVec>(std::move(name), std::move(help), std::move(label_name));
}

std::string Registry::encode() const {
    std::string out;
    std::lock_guard lock(mutex_);
    for (const auto& [name, family] : families_) {
        if (const auto* gauge = std::get_if<Gauge>(&family.metric)) {
            append_header(out, name, family.help, "gauge");
            append_sample(out, name, gauge->value());
        } else if (const auto* counter = std::get_if<Counter>(&family.metric)) {
            append_header(out, name, family.help, "counter");
            append_sample(out, name, counter->value());
        } else {
            const auto& vec = std::get<CounterVec>(family.metric);
            // The header waits for the first child, so an empty vector writes nothing. The visitor
            // runs under the vector's mutex and must not call with_label_value on it, which would
            // deadlock.
            bool first = true;
            vec.for_each([&](std::string_view label_value, const Counter& child) {
                if (first) append_header(out, name, family.help, "counter");
                first = false;
                // A family x with label reason, value a and count 3 gives x{reason="a"} 3.
                out += name;
                out += '{';
                out += vec.label_name();
                out += "=\"";
                append_escaped(out, label_value, true);
                out += "\"} ";
                append_number(out, child.value());
                out += '\n';
            });
        }
    }
    return out;
}

}  // namespace tarnwheel::prometheus
