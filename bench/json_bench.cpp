// Throughput of the event JSON form: decode_event and encode_event over a
// corpus of realistic events, with simdjson parsing the same payloads in the
// same run as the reference.
//
// The corpus is generated here (posts, likes, reposts, follows, deletes,
// identity and account events), or read from TARNWHEEL_CORPUS: a file of JSON
// lines such as `tarnwheel-translator-sim corpus --count N --seed S --out FILE` writes.
#include "core/event_json.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwheel {
namespace {

// Builds translator-style documents. Record members come in the order of the
// translator's source encoding (shorter keys first), not sorted.
class CorpusGenerator {
public:
    // One engine feeds each random choice, so a seed fixes the whole corpus for a given build.
    // Another compiler or standard library may give a different one: the distribution's algorithm
    // and the order of calls within one expression are left to them.
    explicit CorpusGenerator(std::uint64_t seed) : random_(seed) {}

    // The roll of 0 to 999 sets the mix: 0.5% identity, 0.5% account, 1% deletes, 40% posts, 40%
    // likes, 10% reposts and 8% follows. The thresholds are cumulative, so moving one changes the
    // share on both sides of it.
    std::string event() {
        const auto roll = below(1000);
        std::string did = "did:example:" + base32(24);
        // The clock moves on by 0 to 1999 per event, so neighbours can share a time_us but it
        // never goes back. Values are pasted in unescaped, which works because the helpers return
        // only characters that are valid inside a JSON string, or escapes already written out.
        std::string head = R"({"did":")" + did + R"(","time_us":)" + std::to_string(time_us_ += below(2000)) + R"(,"kind":)";
        if (roll < 5) {
            return head + R"("identity","identity":{"seq":)" + std::to_string(seq_++) + R"(,"did":")" + did +
                   R"(","time":")" + timestamp() + R"(","handle":")" + word(8) + R"(.example.net"}})";
        }
        if (roll < 10) {
            return head + R"("account","account":{"seq":)" + std::to_string(seq_++) + R"(,"did":")" + did +
                   R"(","time":")" + timestamp() + R"(","active":false,"status":"deactivated"}})";
        }
        const char* collection;
        std::string record;
        if (roll < 20) {
            // A delete carries no record and no cid, so it returns here instead of reaching the
            // common create form below.
            return head + R"("commit","commit":{"rev":")" + base32(13) + R"(","operation":"delete","collection":)" +
                   R"("net.example.feed.like","rkey":")" + base32(13) + R"("}})";
        } else if (roll < 420) {
            collection = "net.example.feed.post";
            record = post();
        } else if (roll < 820) {
            collection = "net.example.feed.like";
            record = R"({"$type":"net.example.feed.like","subject":)" + strong_ref() + R"(,"createdAt":")" + timestamp() + "\"}";
        } else if (roll < 920) {
            collection = "net.example.feed.repost";
            record = R"({"$type":"net.example.feed.repost","subject":)" + strong_ref() + R"(,"createdAt":")" + timestamp() + "\"}";
        } else {
            collection = "net.example.graph.follow";
            record = R"({"$type":"net.example.graph.follow","subject":"did:example:)" + base32(24) + R"(","createdAt":")" +
                     timestamp() + "\"}";
        }
        return head + R"("commit","commit":{"rev":")" + base32(13) + R"(","operation":"create","collection":")" + collection +
               R"(","rkey":")" + base32(13) + R"(","record":)" + record + R"(,"cid":")" + cid() + R"("}})";
    }

private:
    // The distribution includes both bounds, hence n - 1. n must be at least 1: with 0 the upper
    // bound would wrap round to the largest 64-bit value.
    std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }

    std::string base32(std::size_t n) {
        // The array also holds a terminating null at index 32, which below(32) cannot reach.
        static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[below(32)];
        return s;
    }

    // Gives 2 to max letters, so max must be at least 2: word(9) draws 0 to 7 and adds 2, for 2 to
    // 9 letters.
    std::string word(std::size_t max) {
        std::string s;
        for (std::uint64_t n = 2 + below(max - 1); n > 0; --n) s += static_cast<char>('a' + below(26));
        return s;
    }

    // Only the shape and the length (7 + 52 = 59 characters) are realistic; the value is random
    // and not computed from the record.
    std::string cid() { return "bafyrei" + base32(52); }

    // Drawn independently of time_us_. Days stop at 28, and each field has a fixed width, so the
    // text is 24 characters plus the null and fits the buffer.
    std::string timestamp() {
        char text[32];
        std::snprintf(text, sizeof text, "2024-06-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(1 + below(28)),
                      static_cast<int>(below(24)), static_cast<int>(below(60)), static_cast<int>(below(60)),
                      static_cast<int>(below(1000)));
        return text;
    }

    std::string at_uri(const char* collection) {
        return "at://did:example:" + base32(24) + "/" + collection + "/" + base32(13);
    }

    std::string strong_ref() {
        return R"({"cid":")" + cid() + R"(","uri":")" + at_uri("net.example.feed.post") + "\"}";
    }

    // Mostly ASCII prose with some accented letters, emoji and line breaks.
    std::string text(std::size_t words) {
        std::string s;
        for (std::size_t i = 0; i < words; ++i) {
            // The doubled backslash puts the two-character JSON escape into the text, since a raw
            // line break inside a JSON string would be invalid.
            if (i != 0) s += below(12) == 0 ? "\\n" : " ";
            s += word(9);
            switch (below(40)) {
                case 0: s += "\xc3\xa9"; break;           // é
                case 1: s += "\xf0\x9f\x8c\xbf"; break;   // an emoji
                case 2: s += "\xe3\x81\x82\xe3\x82\x8a"; break;
                // Yields escaped quotes around the q, so that the body does not end the JSON
                // string early.
                case 3: s += "\\\"q\\\""; break;
                default: break;
            }
        }
        return s;
    }

    // The record stays an open object while the optional members are added, each starting with its
    // own comma; the return closes it. Reply, embed and facets are drawn independently, so a post
    // can have none or all three.
    std::string post() {
        const std::string body = text(4 + below(40));
        std::string record = R"({"text":")" + body + R"(","$type":"net.example.feed.post","langs":["en"])";
        if (below(4) == 0) {
            record += R"(,"reply":{"root":)" + strong_ref() + R"(,"parent":)" + strong_ref() + "}";
        }
        if (below(5) == 0) {
            record += R"(,"embed":{"$type":"net.example.embed.external","external":{"uri":"https://example.com/)" + word(10) +
                      R"(","title":")" + text(5) + R"(","description":")" + text(12) + R"("}})";
        }
        if (below(6) == 0) {
            // byteEnd is 10 to 29 and therefore always lies past the fixed byteStart of 2.
            record += R"(,"facets":[{"index":{"byteEnd":)" + std::to_string(10 + below(20)) +
                      R"(,"byteStart":2},"features":[{"uri":"https://example.com/)" + word(8) +
                      R"(","$type":"net.example.richtext.facet#link"}]}])";
        }
        return record + R"(,"createdAt":")" + timestamp() + "\"}";
    }

    std::mt19937_64 random_;
    std::int64_t time_us_ = 1718000000000000;
    // Advanced only by identity and account events; commits carry no seq.
    std::int64_t seq_ = 1000000;
};

// An unset or empty variable selects the generated corpus, whose fixed seed keeps runs of one
// build comparable. A path that cannot be opened throws instead of falling back to it.
std::vector<std::string> load_corpus() {
    std::vector<std::string> corpus;
    if (const char* path = std::getenv("TARNWHEEL_CORPUS"); path && *path) {
        std::ifstream in(path);
        if (!in) throw std::runtime_error(std::string("cannot read TARNWHEEL_CORPUS=") + path);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) corpus.push_back(std::move(line));
        }
        return corpus;
    }
    CorpusGenerator generator(7);
    for (int i = 0; i < 20000; ++i) corpus.push_back(generator.event());
    return corpus;
}

// Loaded once, on the first call, and shared by all the benchmarks. Each calls it before its timed
// loop, so loading is not measured.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> payloads = [] {
        auto loaded = load_corpus();
        for (const auto& payload : loaded) {
            // One undecodable payload stops the run. decoded_corpus relies on this check when it
            // dereferences results without testing them.
            if (auto decoded = decode_event(payload); !decoded) throw std::runtime_error(decoded.error().message);
        }
        return loaded;
    }();
    return payloads;
}

std::size_t total_size(const std::vector<std::string>& texts) {
    std::size_t size = 0;
    for (const auto& text : texts) size += text.size();
    return size;
}

// One iteration is a pass over the whole corpus, so the totals are passes times corpus: 3 passes
// over 20000 events count as 60000 items. Call it after the timed loop, when the iteration count
// is final.
void report(benchmark::State& state, std::size_t bytes_per_pass, std::size_t items_per_pass) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_pass));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items_per_pass));
}

void BM_DecodeEvent(benchmark::State& state) {
    const auto& payloads = corpus();
    for (auto _ : state) {
        for (const auto& payload : payloads) {
            // The event is destroyed within the loop, so the timing includes releasing it as well
            // as decoding.
            auto event = decode_event(payload);
            benchmark::DoNotOptimize(event);
        }
    }
    report(state, total_size(payloads), payloads.size());
}
BENCHMARK(BM_DecodeEvent);

// The reference: simdjson's DOM parser on the same payloads (already padded,
// which favours it: a frame would have to be copied into padding first).
void BM_SimdjsonDomParse(benchmark::State& state) {
    const auto& payloads = corpus();
    std::vector<simdjson::padded_string> padded;
    for (const auto& payload : payloads) padded.emplace_back(payload);
    // One parser serves every payload so that its internal buffers are reused. Each parse
    // invalidates the document before it, which is no longer needed by then.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& payload : padded) {
            auto document = parser.parse(payload);
            if (document.error()) state.SkipWithError("simdjson rejected a payload");
            benchmark::DoNotOptimize(document);
        }
    }
    // Counts the payload bytes without padding, so the rate compares directly with BM_DecodeEvent.
    report(state, total_size(payloads), payloads.size());
}
BENCHMARK(BM_SimdjsonDomParse);

std::vector<Event> decoded_corpus() {
    std::vector<Event> events;
    for (const auto& payload : corpus()) events.push_back(*decode_event(payload));
    return events;
}

// Encodes everything once more, outside the timed loop, so that the encode benchmarks report bytes
// produced and not the size of the input payloads.
std::size_t encoded_size(const std::vector<Event>& events) {
    std::size_t size = 0;
    for (const auto& event : events) size += encode_event(event).size();
    return size;
}

// Into one reused buffer: the cost of producing the text.
void BM_EncodeEventReusedBuffer(benchmark::State& state) {
    const auto events = decoded_corpus();
    std::string out;
    for (auto _ : state) {
        for (const auto& event : events) {
            // Clearing in practice keeps the string's capacity, so this loop can avoid the
            // per-event allocation that BM_EncodeEventNewString pays for.
            out.clear();
            encode_event(event, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state, encoded_size(events), events.size());
}
BENCHMARK(BM_EncodeEventReusedBuffer);

// A new string per event, as each published event keeps its own text.
void BM_EncodeEventNewString(benchmark::State& state) {
    const auto events = decoded_corpus();
    for (auto _ : state) {
        for (const auto& event : events) {
            // The string is created and freed inside the loop, so both costs are part of the
            // result.
            auto text = encode_event(event);
            benchmark::DoNotOptimize(text.data());
        }
    }
    report(state, encoded_size(events), events.size());
}
BENCHMARK(BM_EncodeEventNewString);

}  // namespace
}  // namespace tarnwheel
