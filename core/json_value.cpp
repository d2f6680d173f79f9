/*
 * Turns the tokens of a Reader into a JsonValue tree, and a tree back into compact text through a
 * Writer. Reading is recursive descent: the byte ahead picks the kind of value, and containers
 * gather their children on stacks in ValueBuffers that the nesting levels share, each container
 * taking its own children off again before it returns. A failed read returns false at once, with
 * the error kept in the Reader and the stacks left as they stood. Writing visits the tree
 * recursively, and text_size_bound walks it the same way to bound the bytes that takes.
 */
#include "core/json_value.hpp"

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"

#include <algorithm>
#include <iterator>
#include <type_traits>

namespace tarnwheel::json {
namespace {

using Member = std::pair<std::string, JsonValue>;

// Byte order of keys; most keys already differ in their first byte.
bool key_less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
        // Unsigned because char may be signed: a key starting with byte 0xC3 has to sort after one
        // starting with `z`, as it does under `a < b`. Were the two comparisons to disagree,
        // sorting and the ordered check would break.
        return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
}

// Holds references only; what passes between levels lives in the reader (position, depth) and in
// the buffers (children of unfinished containers).
class ValueReader {
public:
    ValueReader(Reader& reader, ValueBuffers& buffers) : reader_(reader), buffers_(buffers) {}

    // Leaves the reader just past the value. On false, `value` may already have been changed,
    // since literals are stored before their spelling is checked, so the caller must not use it.
    bool read(JsonValue& value) {
        const int c = reader_.peek();
        switch (c) {
            case '{': return read_object(value);
            case '[': return read_array(value);
            case '"': {
                std::string_view text;
                if (!reader_.read_string(text)) return false;
                value.value.emplace<std::string>(text);
                return true;
            }
            case 'n': value.value = nullptr; return reader_.read_literal("null");
            case 't': value.value = true; return reader_.read_literal("true");
            case 'f': value.value = false; return reader_.read_literal("false");
            case -1: return reader_.fail_here("EOF while parsing a value");
            default: break;
        }
        if (c != '-' && !is_digit(c)) return reader_.fail_here("expected value");
        Reader::Number number;
        if (!reader_.read_number(number)) return false;
        // 18446744073709551615 still fits and stays an integer; 18446744073709551616 becomes a
        // double, as does 1.0, which is not integral as written.
        if (number.integral && number.magnitude_fits) {
            if (!number.negative) {
                value.value = number.magnitude;
                return true;
            }
            // -0 is no negative integer; as a double it keeps its sign.
            if (number.magnitude != 0 && number.magnitude <= std::uint64_t{1} << 63) {
                // Negated while unsigned, where nothing can overflow: for -5, 0 - 5 wraps to 2^64
                // - 5, which converts to -5, and a magnitude of 2^63 gives the smallest int64.
                value.value = JsonValue::NegativeInt{static_cast<std::int64_t>(0 - number.magnitude)};
                return true;
            }
        }
        double real;
        if (!reader_.to_double(number, real)) return false;
        value.value = real;
        return true;
    }

private:
    // Elements and members are gathered on stacks shared by all levels and moved
    // into a container of the exact size once complete: one allocation each.
    bool read_array(JsonValue& value) {
        // Bounds the recursion through read(). Error returns below skip leave(), so after a
        // failure the reader's depth no longer matches its position.
        if (!reader_.enter()) return false;
        reader_.consume();
        auto& elements = buffers_.elements;
        // An index, not an iterator, because nested reads can reallocate the stack. For [1,[2,3]]
        // the outer base is 0; the inner array starts at base 1, pushes 2 and 3, moves them out
        // and shrinks the stack back to size 1, and then the outer array pushes the finished inner
        // one.
        const std::size_t base = elements.size();
        for (bool first = true;; first = false) {
            const Reader::Next next = reader_.next_in_array(first);
            if (next == Reader::Next::error) return false;
            if (next == Reader::Next::end) break;
            // Read into a local, not into a slot of `elements`: a nested array grows that same
            // vector and would leave a reference into it dangling.
            JsonValue element;
            if (!read(element)) return false;
            elements.push_back(std::move(element));
        }
        reader_.leave();
        const auto first = elements.begin() + static_cast<std::ptrdiff_t>(base);
        value.value.emplace<JsonValue::Array>(std::make_move_iterator(first), std::make_move_iterator(elements.end()));
        elements.erase(first, elements.end());
        return true;
    }

    bool read_object(JsonValue& value) {
        if (!reader_.enter()) return false;
        reader_.consume();
        auto& members = buffers_.members;
        const std::size_t base = members.size();
        bool ordered = true;  // keys so far strictly ascending
        for (bool first = true;; first = false) {
            const Reader::Next next = reader_.next_in_object(first);
            if (next == Reader::Next::error) return false;
            if (next == Reader::Next::end) break;
            std::string_view text;
            if (!reader_.read_string(text)) return false;
            // Nested objects have removed their members by now, so back() is this object's
            // previous member; the size test keeps the first key from being compared with a member
            // of an enclosing object. An equal key also clears `ordered`, which sends duplicates
            // to move_sorted.
            if (members.size() > base && !key_less(members.back().first, text)) ordered = false;
            // Copied before the value is read, because `text` may point into the reader's scratch
            // storage, which the next string overwrites.
            std::string key(text);
            JsonValue member;
            if (!reader_.read_colon() || !read(member)) return false;
            members.emplace_back(std::move(key), std::move(member));
        }
        reader_.leave();
        const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
        if (ordered) {
            value.value.emplace<JsonValue::Object>(std::make_move_iterator(first), std::make_move_iterator(members.end()));
        } else {
            move_sorted(first, members.end(), value.value.emplace<JsonValue::Object>());
        }
        members.erase(first, members.end());
        return true;
    }

    // Moves members into `object` ordered by key, keeping of equal keys the last
    // one read. Sorts positions rather than the members themselves.
    void move_sorted(JsonValue::Object::iterator first, JsonValue::Object::iterator last, JsonValue::Object& object) {
        const auto count = static_cast<std::uint32_t>(last - first);
        auto& order = buffers_.order;
        // One `order` serves all levels without a base: it is filled and used up here, after the
        // nested values are complete.
        order.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
        const auto by_key = [first](std::uint32_t a, std::uint32_t b) { return key_less(first[a].first, first[b].first); };
        if (count <= 16) {
            // Insertion sort: stable, and no temporary buffer for the usual few members.
            for (std::uint32_t i = 1; i < count; ++i) {
                // The strict comparison stops at an equal key, so equal keys stay in reading
                // order, which the duplicate test below relies on.
                const std::uint32_t moving = order[i];
                std::uint32_t hole = i;
                for (; hole != 0 && by_key(moving, order[hole - 1]); --hole) order[hole] = order[hole - 1];
                order[hole] = moving;
            }
        } else {
            std::stable_sort(order.begin(), order.end(), by_key);
        }
        object.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Skips a member when the next in order has the same key. Keys b, a, b give the order
            // 1, 0, 2: position 0 is skipped, leaving a from 1 and b from 2.
            if (i + 1 < count && first[order[i + 1]].first == first[order[i]].first) continue;
            object.push_back(std::move(first[order[i]]));
        }
    }

    Reader& reader_;
    ValueBuffers& buffers_;
};

void write_member(Writer& writer, const Member& member) {
    writer.string(member.first);
    writer.text(":");
    write_value(writer, member.second);
}

void write_object(Writer& writer, const JsonValue::Object& members) {
    writer.text("{");
    // Looks for a neighbouring pair that is not strictly ascending, so duplicates count as
    // disorder too; objects with no member or one pass as ordered.
    const bool ordered = std::adjacent_find(members.begin(), members.end(), [](const Member& a, const Member& b) {
                             return a.first >= b.first;
                         }) == members.end();
    if (ordered) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i != 0) writer.text(",");
            write_member(writer, members[i]);
        }
    } else {
        // A tree built by hand rather than read: written as if it had been
        // read, sorted by key with the last of equal keys kept.
        std::vector<const Member*> sorted;
        // Pointers are sorted because the tree is const and copying members would copy whole
        // subtrees.
        sorted.reserve(members.size());
        for (const auto& m : members) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
        // The index cannot decide the comma here: with two equal keys, i = 0 is skipped and the
        // first member written has i = 1.
        bool first = true;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
            if (!first) writer.text(",");
            first = false;
            write_member(writer, *sorted[i]);
        }
    }
    writer.text("}");
}

}  // namespace

// Swapping with an empty vector releases the memory, which clear() would keep. Contents go with
// it, so this must not run during a read. Only the vectors' own arrays are measured.
void ValueBuffers::trim() {
    constexpr std::size_t kept = limits::json_reader_kept_buffer_bytes;
    if (elements.capacity() * sizeof(JsonValue) > kept) decltype(elements)().swap(elements);
    if (members.capacity() * sizeof(members[0]) > kept) decltype(members)().swap(members);
    if (order.capacity() * sizeof(order[0]) > kept) decltype(order)().swap(order);
}

// After a failure, leftovers in the buffers lie below the base of any later read and do not
// disturb it, but they hold memory until clear().
bool read_value(Reader& reader, ValueBuffers& buffers, JsonValue& value) { return ValueReader(reader, buffers).read(value); }

void write_value(Writer& writer, const JsonValue& value) {
    struct Visitor {
        Writer& w;
        void operator()(std::nullptr_t) const { w.text("null"); }
        void operator()(bool b) const { b ? w.text("true") : w.text("false"); }
        void operator()(std::uint64_t n) const { w.integer(n); }
        void operator()(JsonValue::NegativeInt n) const { w.integer(n.value); }
        void operator()(double d) const { w.real(d); }
        void operator()(const std::string& s) const { w.string(s); }
        void operator()(const JsonValue::Array& elements) const {
            w.text("[");
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i != 0) w.text(",");
                write_value(w, elements[i]);
            }
            w.text("]");
        }
        void operator()(const JsonValue::Object& members) const { write_object(w, members); }
    };
    std::visit(Visitor{writer}, value.value);
}

std::size_t text_size_bound(const JsonValue& value) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v.size() + 2;
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                // Two brackets and a comma per element, one more than needed.
                std::size_t size = 2 + v.size();
                for (const auto& element : v) size += text_size_bound(element);
                return size;
            } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
                std::size_t size = 2 + v.size();
                // The 3 covers the key's quotes and the colon. {"a":null} is bounded by 2 + 1 + (1
                // + 3 + 5) = 12 and takes 10 bytes.
                for (const auto& [key, member] : v) size += key.size() + 3 + text_size_bound(member);
                return size;
            } else if constexpr (std::is_same_v<T, double>) {
                return Writer::real_room;
            } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, JsonValue::NegativeInt>) {
                // The full room, not the digits used: the writer asks for this much before writing
                // even a 7, and a tighter bound could make it grow.
                return Writer::integer_room;
            } else {
                return 5;  // null, true, false
            }
        },
        value.value);
}

}  // namespace tarnwheel::json
