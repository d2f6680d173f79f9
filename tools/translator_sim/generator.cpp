/*
 * Makes up events from a seeded stream of random numbers: a kind is drawn first, then an account,
 * then the fields and, for commits other than deletes, a JSON record. An account is only a number
 * below 100'000; its DID, name and handle are hashed from that number, so no account list is kept.
 * A generator's state is its Random and a running sequence number. Each draw moves the Random on,
 * so adding, dropping or reordering draws changes what is generated afterwards. References between
 * records are made up and do not point at events sent earlier.
 */
#include "tools/translator_sim/generator.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwheel::sim {

namespace {

// The account population: this many DIDs, chosen with Zipf-like weights 1/rank^exponent
// so that a few accounts are very active and most are rarely seen.
constexpr std::size_t account_count = 100'000;
constexpr double zipf_exponent = 0.8;

// Steps state by a constant and returns a scrambled copy, so repeated calls on one variable give a
// series. Each scrambling step is reversible, so different states never give the same value.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A fixed pseudo-random 64-bit value for (key, salt): account properties derive from it,
// so an account keeps its DID and handle for the whole stream.
std::uint64_t hash(std::uint64_t key, std::uint64_t salt) {
    // The salts in use are 1 and 2 for the DID, 3 for the name and 4 for the handle's domain. A
    // new property needs a salt of its own, or it would follow the bits of an existing one.
    std::uint64_t state = key * 0xd1342543de82ef95 + salt;
    return splitmix(state);
}

constexpr std::string_view base32 = "abcdefghijklmnopqrstuvwxyz234567";
// The characters stand in ASCII order, digits first, so strings of equal length compare like the
// numbers they encode.
constexpr std::string_view base32_sortable = "234567abcdefghijklmnopqrstuvwxyz";

// The result refers into items, which must outlive it and must not be empty. An entry listed twice
// is picked twice as often, which several tables below use as a weight.
template <class Items>
const auto& pick(Random& random, const Items& items) {
    return items[random.below(std::size(items))];
}

// ---- JSON record building -------------------------------------------------------------

using Member = std::pair<std::string, JsonValue>;

JsonValue json_string(std::string s) { return JsonValue{std::move(s)}; }
JsonValue json_number(std::uint64_t n) { return JsonValue{n}; }

// Records keep object members sorted by key.
JsonValue object(std::vector<Member> members) {
    // '$' comes before the letters in ASCII, so $type ends up first. Callers may append optional
    // members in whatever order suits them, but keys must differ, as equal ones are not merged
    // here.
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.first < b.first; });
    return JsonValue{JsonValue::Object(std::move(members))};
}

// ---- Identifiers ----------------------------------------------------------------------

const std::vector<double>& zipf_cumulative() {
    // Built once, on the first call, and then shared by all generators; the language makes this
    // initialisation thread-safe.
    static const std::vector<double> cumulative = [] {
        std::vector<double> c(account_count);
        double sum = 0;
        for (std::size_t rank = 0; rank < account_count; ++rank) {
            // Account 0 has rank 1 and weighs 1, account 1 weighs 2^-0.8, about 0.574, so the
            // running sums begin 1, 1.574.
            sum += 1.0 / std::pow(static_cast<double>(rank + 1), zipf_exponent);
            c[rank] = sum;
        }
        return c;
    }();
    return cumulative;
}

std::uint64_t pick_account(Random& random) {
    const auto& cumulative = zipf_cumulative();
    const double target = random.unit() * cumulative.back();
    // Finds the first running sum above target: with sums 1 and 1.574, a target of 0.4 gives
    // account 0 and 1.2 gives account 1. As unit() stays below 1, target stays below the last sum
    // and the search always finds an entry.
    return static_cast<std::uint64_t>(std::upper_bound(cumulative.begin(), cumulative.end(), target) -
                                      cumulative.begin());
}

std::string did_of(std::uint64_t account) {
    std::string did = "did:example:";
    for (std::uint64_t salt : {1u, 2u}) {
        std::uint64_t bits = hash(account, salt);
        // Each of the two hashes gives 12 characters, using 60 of its 64 bits from the low end, so
        // the DID ends in 24 characters.
        for (int i = 0; i < 12; ++i, bits >>= 5) did += base32[bits & 31];
    }
    return did;
}

// Exactly 32 entries, so five bits always index within the array. Each starts with a lower-case
// ASCII letter, which display_name_of() relies on.
constexpr std::array<std::string_view, 32> syllables = {
    "ka", "lo", "mi", "ra", "ne", "to", "su", "vi", "ba", "de", "fi", "go", "ha", "ju", "ke", "li",
    "mo", "nu", "pa", "ri", "sa", "te", "zo", "an", "el", "or", "ym", "qui", "bel", "dor", "tha", "wen"};

// Takes the hash apart from the low end: the remainder by 3 sets two to four syllables, five bits
// choose each one, and the rest decides on a number at the end. A hash of 7 gives 7 % 3 = 1, so
// three syllables, and 7 / 3 = 2 selects entries 2, 0 and 0, "mikaka"; the remaining 0 divides by
// 4, so the name becomes "mikaka0". Nothing keeps two accounts from sharing a name.
std::string name_of(std::uint64_t account) {
    std::uint64_t bits = hash(account, 3);
    const int count = 2 + static_cast<int>(bits % 3);
    bits /= 3;
    std::string name;
    for (int i = 0; i < count; ++i, bits >>= 5) name += syllables[bits & 31];
    if (bits % 4 == 0) name += std::to_string(bits / 4 % 100);
    return name;
}

std::string handle_of(std::uint64_t account) {
    // The repeated domain is a weight: about three handles in five end in .example.com.
    static constexpr std::array<std::string_view, 5> domains = {
        ".example.com", ".example.com", ".example.com", ".example.net", ".example.org"};
    return name_of(account) + std::string(domains[hash(account, 4) % domains.size()]);
}

std::string display_name_of(std::uint64_t account) {
    std::string name = name_of(account);
    // Cuts at the first digit, so the account named mikaka0 is displayed as Mikaka. At least two
    // syllables remain, so name[0] exists and is a lower-case letter.
    name.erase(std::find_if(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }), name.end());
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// A content identifier: CIDv1 prefix and a 256-bit digest in lower-case base32.
std::string cid(Random& random) {
    std::string c = "bafyrei";
    c.reserve(59);
    // The prefix leaves 52 characters to fill, which takes five draws: 12 characters from each of
    // the first four and 4 from the last.
    while (c.size() < 59) {
        std::uint64_t bits = random.next();
        for (int i = 0; i < 12 && c.size() < 59; ++i, bits >>= 5) c += base32[bits & 31];
    }
    return c;
}

// A time-ordered record key or revision: microseconds and a 10-bit clock id, 13 characters
// of sortable base32.
std::string tid(std::int64_t time_us, std::uint64_t clock_id) {
    // The time sits above the clock id, so keys sort by time first and the clock id decides within
    // a microsecond. Clearing the top bit leaves 63 bits for 13 characters of five bits, so the
    // first character carries only three.
    std::uint64_t v = ((static_cast<std::uint64_t>(time_us) << 10) | (clock_id & 1023)) & 0x7fff'ffff'ffff'ffff;
    std::string s(13, '2');
    // Filled from the right, because the lowest five bits belong to the last character.
    for (int i = 12; i >= 0; --i, v >>= 5) s[i] = base32_sortable[v & 31];
    return s;
}

// The result lies above time_us - max_us and may equal time_us. max_us must be positive, since it
// becomes the divisor in below().
std::int64_t some_time_before(Random& random, std::int64_t time_us, std::int64_t max_us) {
    return time_us - static_cast<std::int64_t>(random.below(static_cast<std::uint64_t>(max_us)));
}

constexpr std::int64_t second_us = 1'000'000;
constexpr std::int64_t day_us = 86'400 * second_us;

std::string iso_time(std::int64_t time_us) {
    using namespace std::chrono;
    const sys_time<microseconds> t{microseconds{time_us}};
    // Rounding down, not towards zero, keeps the time of day from going negative for times before
    // 1970. As an example, 1'700'000'000'000'000 gives 2023-11-14T22:13:20.000Z.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss clock{floor<milliseconds>(t - day)};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return buf;
}

// ---- Text -----------------------------------------------------------------------------

struct Language {
    std::string_view code;
    // The views and spans point into the constant arrays below, so a Language owns no text.
    std::span<const std::string_view> words;
    // Goes between words; empty for Japanese, which is written without spaces.
    std::string_view separator;
    std::span<const std::string_view> endings;
};

constexpr std::string_view english_words[] = {
    "the", "a", "this", "that", "my", "your", "our", "new", "old", "good", "great", "little", "big", "best",
    "first", "last", "long", "small", "weird", "quiet", "honest", "lovely", "strange", "day", "night", "morning",
    "week", "year", "time", "people", "friend", "city", "coffee", "train", "book", "song", "garden", "cat", "dog",
    "idea", "thread", "photo", "post", "news", "game", "team", "weather", "rain", "sun", "code", "bug", "release",
    "project", "weekend", "walk", "dinner", "music", "show", "movie", "story", "question", "answer", "is", "was",
    "feels", "looks", "seems", "made", "found", "saw", "read", "wrote", "love", "hate", "want", "need", "think",
    "know", "tried", "finally", "just", "really", "still", "never", "always", "again", "today", "tomorrow",
    "yesterday", "here", "there", "about", "with", "without", "for", "from", "into", "over", "after", "before",
    "and", "but", "so", "because", "if", "when", "while", "not", "very", "too", "much", "more", "less", "all",
    "some", "every", "nothing", "everything", "anyone", "someone", "I", "we", "you", "they", "it", "honestly",
    "probably", "maybe", "definitely", "anyway", "lol", "wow", "okay"};
constexpr std::string_view portuguese_words[] = {
    "o", "a", "um", "uma", "de", "que", "não", "muito", "mais", "hoje", "amanhã", "dia", "noite", "gente",
    "café", "cidade", "amigo", "música", "livro", "trabalho", "casa", "tempo", "bom", "bonito", "ótimo",
    "estou", "vamos", "acho", "quero", "sempre", "nunca", "ainda", "também", "porque", "quando", "então"};
constexpr std::string_view german_words[] = {
    "der", "die", "das", "ein", "eine", "und", "nicht", "heute", "morgen", "Tag", "Nacht", "Stadt", "Zug",
    "Kaffee", "Buch", "Arbeit", "Wetter", "schön", "groß", "klein", "müde", "gut", "ich", "wir", "ist",
    "war", "habe", "wieder", "immer", "noch", "schon", "endlich", "über", "für", "mit", "ohne"};
constexpr std::string_view spanish_words[] = {
    "el", "la", "un", "una", "de", "que", "no", "muy", "más", "hoy", "mañana", "día", "noche", "gente",
    "café", "ciudad", "amigo", "canción", "libro", "trabajo", "casa", "tiempo", "bueno", "bonito", "genial",
    "estoy", "vamos", "creo", "quiero", "siempre", "nunca", "todavía", "también", "porque", "cuando"};
constexpr std::string_view japanese_words[] = {
    "今日", "明日", "昨日", "は", "が", "を", "に", "で", "と", "も", "の", "天気", "電車", "仕事", "コーヒー",
    "猫", "本", "音楽", "友達", "写真", "とても", "ちょっと", "やっと", "また", "楽しい", "眠い", "美味しい",
    "行きました", "見ました", "読みました", "思う", "です", "でした", "ですね"};

// The full stop is listed three times and so ends about three sentences in eight; the empty entry
// leaves a sentence without punctuation.
constexpr std::string_view latin_endings[] = {".", ".", ".", "!", "?", "...", "!!", ""};
constexpr std::string_view japanese_endings[] = {"。", "。", "！", "…", "？"};

// Must match language_weights entry for entry. English has to stay first, because profile_record()
// takes languages[0] for its descriptions.
constexpr Language languages[] = {
    {"en", english_words, " ", latin_endings},    {"pt", portuguese_words, " ", latin_endings},
    {"de", german_words, " ", latin_endings},     {"es", spanish_words, " ", latin_endings},
    {"ja", japanese_words, "", japanese_endings},
};
constexpr std::array<double, 5> language_weights = {0.70, 0.08, 0.06, 0.06, 0.10};

constexpr std::string_view emoji[] = {"🙂", "😂", "🎉", "❤️", "🔥", "👀", "✨", "🙏"};

// Takes each weight off u until u falls inside one. With kind_weights, u = 0.93 is not below 0.90,
// becomes 0.03 and is below 0.05, so the result is 1. The last weight is not read: its index takes
// whatever remains, so rounding cannot push the result out of range.
template <std::size_t N>
std::size_t weighted(Random& random, const std::array<double, N>& weights) {
    double u = random.unit();
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (u < weights[i]) return i;
        u -= weights[i];
    }
    return N - 1;
}

// Sentences of the language's words until the text reaches about `target` bytes.
std::string sentences(Random& random, const Language& language, std::size_t target) {
    std::string text;
    // Each round adds at least one word, because text is still shorter than target when the inner
    // loop starts. A target of 0 gives an empty string.
    while (text.size() < target) {
        if (!text.empty()) text += ' ';
        const std::size_t words = 3 + random.below(12);
        const std::size_t start = text.size();
        // The 20 spare bytes let a sentence run somewhat past the target before it is stopped.
        // Whole words are added, so no UTF-8 character is split, and the last word, the ending and
        // an emoji may go further still.
        for (std::size_t i = 0; i < words && text.size() < target + 20; ++i) {
            if (i > 0) text += language.separator;
            text += pick(random, language.words);
        }
        // Looks at a single byte, so only a to z are raised; a word such as ótimo, or a Japanese
        // one, starts with a multi-byte character and stays as it is.
        if (text[start] >= 'a' && text[start] <= 'z') text[start] = static_cast<char>(text[start] - 'a' + 'A');
        text += pick(random, language.endings);
        if (random.chance(0.06)) {
            text += ' ';
            text += pick(random, emoji);
        }
    }
    return text;
}

// Most posts are short, some run long.
std::size_t post_length(Random& random) {
    // About 35 posts in 100 aim at 10 to 59 bytes, 45 at 60 to 159 and 20 at 160 to 299. The unit
    // is bytes, so Japanese posts have fewer characters for the same target.
    const double u = random.unit();
    if (u < 0.35) return 10 + random.below(50);
    if (u < 0.80) return 60 + random.below(100);
    return 160 + random.below(140);
}

}  // namespace

// ---- Random ---------------------------------------------------------------------------

Random::Random(std::uint64_t seed) {
    // seed is a local copy that splitmix() advances, so the four words differ. They can therefore
    // not all be zero, the one state that xoshiro never leaves.
    for (auto& s : s_) s = splitmix(seed);
}

std::uint64_t Random::next() {
    // k must be between 1 and 63, since shifting by 64 bits is undefined.
    const auto rotl = [](std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    // The order of these steps is part of the algorithm: later ones read words that earlier ones
    // have changed, while result and t must come from the old s_[1].
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

// n must not be zero, as the remainder would be undefined.
std::uint64_t Random::below(std::uint64_t n) {
    return next() % n;  // bias below n / 2^64: irrelevant for these sizes
}

double Random::unit() {
    // Keeps the top 53 bits, as many as a double holds exactly, so nothing is rounded and the
    // largest result is 1 - 2^-53, still below 1.
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

// ---- Records --------------------------------------------------------------------------

namespace {

constexpr std::string_view post = "net.example.feed.post";
constexpr std::string_view like = "net.example.feed.like";
constexpr std::string_view repost = "net.example.feed.repost";
constexpr std::string_view follow = "net.example.graph.follow";
constexpr std::string_view block = "net.example.graph.block";
constexpr std::string_view profile = "net.example.actor.profile";

// Matched with collection_weights by position, so likes are about half of the commits and blocks
// one in fifty.
constexpr std::array<std::string_view, 6> collections = {like, post, follow, repost, profile, block};
constexpr std::array<double, 6> collection_weights = {0.50, 0.19, 0.14, 0.10, 0.05, 0.02};

// The index drawn from these weights selects the case in EventGenerator::next(), so the two must
// keep the same order.
constexpr std::array<double, 3> kind_weights = {0.90, 0.05, 0.05};  // commit, identity, account

Member type_of(std::string_view type) { return {"$type", json_string(std::string(type))}; }

std::string post_uri(Random& random, std::int64_t time_us) {
    // The URI has the right form but names an invented post: the author, a time within the 30 days
    // before time_us and the clock id are all drawn afresh.
    return "at://" + did_of(pick_account(random)) + "/" + std::string(post) + "/" +
           tid(some_time_before(random, time_us, 30 * day_us), random.below(1024));
}

// A reference to another record by URI and content id.
JsonValue strong_ref(Random& random, std::int64_t time_us) {
    return object({{"cid", json_string(cid(random))}, {"uri", json_string(post_uri(random, time_us))}});
}

// max_size is the span above a floor of 20'000: 300'000 gives sizes from 20'000 to 319'999. The
// content id is random and not computed from image data.
JsonValue blob(Random& random, std::string mime_type, std::uint64_t max_size) {
    return object({type_of("blob"),
                   {"mimeType", json_string(std::move(mime_type))},
                   {"ref", object({{"$link", json_string(cid(random))}})},
                   {"size", json_number(20'000 + random.below(max_size))}});
}

JsonValue images_embed(Random& random, const Language& language) {
    JsonValue::Array images;
    // n is drawn once, before the first round, and gives one to four images.
    for (std::uint64_t i = 0, n = 1 + random.below(4); i < n; ++i) {
        const bool portrait = random.chance(0.4);
        // The ranges, 1000 to 1999 and 600 to 999, do not meet, so portrait alone decides which
        // side is longer.
        const std::uint64_t long_side = 1000 + random.below(1000), short_side = 600 + random.below(400);
        images.push_back(object({
            {"alt", json_string(random.chance(0.3) ? std::string() : sentences(random, language, 20 + random.below(120)))},
            {"aspectRatio", object({{"height", json_number(portrait ? long_side : short_side)},
                                    {"width", json_number(portrait ? short_side : long_side)}})},
            {"image", blob(random, "image/jpeg", 900'000)},
        }));
    }
    return object({type_of("net.example.embed.images"), {"images", JsonValue{std::move(images)}}});
}

JsonValue external_embed(Random& random, const Language& language, std::int64_t time_us) {
    static constexpr std::string_view sites[] = {"news.example.com", "blog.example.org", "video.example.net",
                                                 "shop.example.com"};
    // The link's path is the date, which is the first ten characters of iso_time(), followed by a
    // time-ordered key.
    std::vector<Member> card = {
        {"description", json_string(sentences(random, language, 40 + random.below(160)))},
        {"title", json_string(sentences(random, language, 15 + random.below(50)))},
        {"uri", json_string("https://" + std::string(pick(random, sites)) + "/" +
                       iso_time(time_us).substr(0, 10) + "/" + tid(time_us, random.below(1024)))},
    };
    // Appended last, but object() sorts it in between description and title.
    if (random.chance(0.6)) card.emplace_back("thumb", blob(random, "image/jpeg", 300'000));
    return object({type_of("net.example.embed.external"), {"external", object(std::move(card))}});
}

JsonValue record_embed(Random& random, std::int64_t time_us) {
    return object({type_of("net.example.embed.record"), {"record", strong_ref(random, time_us)}});
}

// A rich-text annotation over text[start, end) in bytes.
JsonValue facet(std::size_t start, std::size_t end, JsonValue feature) {
    // The offsets count UTF-8 bytes, not characters, and end is one past the last byte, so callers
    // can use std::string sizes directly.
    return object({{"features", JsonValue{JsonValue::Array{std::move(feature)}}},
                   {"index", object({{"byteEnd", json_number(end)}, {"byteStart", json_number(start)}})}});
}

JsonValue post_record(Random& random, std::int64_t created_us) {
    const Language& language = languages[weighted(random, language_weights)];
    std::string text = sentences(random, language, post_length(random));
    JsonValue::Array facets;
    if (random.chance(0.12)) {  // mention at the start
        const std::uint64_t account = pick_account(random);
        const std::string mention = "@" + handle_of(account);
        // Has to happen before the link and hashtag are added: it shifts the rest of the text, and
        // a facet made earlier would then point at the wrong bytes. For @mikaka0.example.com the
        // facet covers bytes 0 to 19, and the space at byte 20 stays outside.
        text.insert(0, mention + " ");
        facets.push_back(facet(0, mention.size(), object({type_of("net.example.richtext.facet#mention"),
                                                          {"did", json_string(did_of(account))}})));
    }
    if (random.chance(0.08)) {  // link at the end
        const std::string uri = "https://example.com/" + tid(created_us, random.below(1024));
        text += ' ';
        // The space is already in, so text.size() is where the URI will begin. After a text of 50
        // bytes the facet starts at 51 and, with 20 + 13 = 33 bytes of URI, ends at 84.
        facets.push_back(facet(text.size(), text.size() + uri.size(),
                               object({type_of("net.example.richtext.facet#link"), {"uri", json_string(uri)}})));
        text += uri;
    }
    if (random.chance(0.05)) {  // hashtag at the end
        const std::string tag(pick(random, language.words));
        text += " #";
        // The facet includes the '#', already in the text, while the tag value leaves it out. With
        // 50 bytes before it and the tag cat, text.size() is 52 here, so the facet runs from 51 to
        // 55.
        facets.push_back(facet(text.size() - 1, text.size() + tag.size(),
                               object({type_of("net.example.richtext.facet#tag"), {"tag", json_string(tag)}})));
        text += tag;
    }

    // text is moved from here, so the facets, which are computed from its size, must be finished
    // before.
    std::vector<Member> members = {type_of(post), {"createdAt", json_string(iso_time(created_us))}, {"text", json_string(std::move(text))}};
    if (random.chance(0.95)) members.emplace_back("langs", JsonValue{JsonValue::Array{json_string(std::string(language.code))}});
    if (!facets.empty()) members.emplace_back("facets", JsonValue{std::move(facets)});
    // About a quarter of the posts carry an embed; of these, 45 in 100 are images, 35 link cards
    // and 20 references to another record.
    if (random.chance(0.25)) {
        const double u = random.unit();
        members.emplace_back("embed", u < 0.45   ? images_embed(random, language)
                                      : u < 0.80 ? external_embed(random, language, created_us)
                                                 : record_embed(random, created_us));
    }
    if (random.chance(0.18)) {
        JsonValue parent = strong_ref(random, created_us);
        // In about four replies of ten the parent is also the root, as when answering a thread's
        // first post. That case copies parent, so parent may be moved from only afterwards.
        JsonValue root = random.chance(0.4) ? parent : strong_ref(random, created_us);
        members.emplace_back("reply", object({{"parent", std::move(parent)}, {"root", std::move(root)}}));
    }
    return object(std::move(members));
}

// The display name follows from the account and is the same in each of its profile commits;
// description, avatar and banner are drawn anew each time.
JsonValue profile_record(Random& random, std::uint64_t account, std::int64_t created_us) {
    std::vector<Member> members = {type_of(profile),
                                   {"createdAt", json_string(iso_time(created_us))},
                                   {"displayName", json_string(display_name_of(account))}};
    if (random.chance(0.8)) members.emplace_back("description", json_string(sentences(random, languages[0], 20 + random.below(200))));
    if (random.chance(0.7)) members.emplace_back("avatar", blob(random, "image/png", 800'000));
    if (random.chance(0.4)) members.emplace_back("banner", blob(random, "image/jpeg", 900'000));
    return object(std::move(members));
}

JsonValue subject_record(Random& random, std::string_view collection, std::int64_t created_us) {
    // Follows and blocks name an account by its DID, while likes and reposts point at a post by
    // URI and content id.
    const bool follows_account = collection == follow || collection == block;
    return object({type_of(collection),
                   {"createdAt", json_string(iso_time(created_us))},
                   {"subject", follows_account ? json_string(did_of(pick_account(random))) : strong_ref(random, created_us)}});
}

}  // namespace

// ---- Events ---------------------------------------------------------------------------

EventGenerator::EventGenerator(std::uint64_t seed)
    : random_(seed), seq_(static_cast<std::int64_t>(4'000'000'000 + random_.below(1'000'000'000))) {}

Event EventGenerator::next(std::int64_t time_us) {
    // The case numbers are indices into kind_weights; the default stands for index 2.
    switch (weighted(random_, kind_weights)) {
    case 0: return commit(time_us);
    case 1: return identity(time_us);
    default: return account(time_us);
    }
}

Event EventGenerator::commit(std::int64_t time_us) {
    const std::uint64_t account = pick_account(random_);
    const std::string_view collection = collections[weighted(random_, collection_weights)];

    // Profiles are mostly rewritten in place; everything else is mostly created.
    const double u = random_.unit();
    // One draw serves all three rows, whose limits are running sums: a profile is updated in about
    // 85 of 100 cases, created in 12 and deleted in 3. Likes, reposts, follows and blocks are
    // never updated.
    const CommitOperation operation =
        collection == profile ? (u < 0.85 ? CommitOperation::update : u < 0.97 ? CommitOperation::create : CommitOperation::delete_)
        : collection == post  ? (u < 0.91 ? CommitOperation::create : u < 0.99 ? CommitOperation::delete_ : CommitOperation::update)
                              : (u < 0.90 ? CommitOperation::create : CommitOperation::delete_);

    const std::int64_t created_us = some_time_before(random_, time_us, 3 * second_us);
    Commit c;
    // The revision carries the event's own time, whereas a new record's key is built from
    // created_us, which lies less than three seconds earlier.
    c.rev = tid(time_us, random_.below(1024));
    c.operation = operation;
    c.collection = collection;
    if (collection == profile) {
        // Each account has a single profile under a fixed key, whatever the operation.
        c.rkey = "self";
    } else if (operation == CommitOperation::create) {
        c.rkey = tid(created_us, random_.below(1024));
    } else {
        // An update or delete concerns a record that already exists, so its key dates from within
        // the last 60 days. The key is invented, not remembered from an earlier create.
        c.rkey = tid(some_time_before(random_, time_us, 60 * day_us), random_.below(1024));
    }
    // A delete carries neither a content id nor a record.
    if (operation != CommitOperation::delete_) {
        c.cid = cid(random_);
        c.record = collection == post      ? post_record(random_, created_us)
                   : collection == profile ? profile_record(random_, account, created_us)
                                           : subject_record(random_, collection, created_us);
    }
    // The last three initialisers are the commit, account and identity parts, in that order; only
    // the one that fits the kind is filled.
    return Event{did_of(account), time_us, EventKind::commit, std::move(c), std::nullopt, std::nullopt};
}

Event EventGenerator::identity(std::int64_t time_us) {
    const std::uint64_t account = pick_account(random_);
    // Identity and account events share seq_, which rises by one before each use; commits leave it
    // alone.
    Identity i{++seq_, did_of(account), iso_time(some_time_before(random_, time_us, second_us)), std::nullopt};
    // About 8 in 100 identity events carry no handle.
    if (random_.chance(0.92)) i.handle = handle_of(account);
    // Braced initialisers are evaluated left to right, so i.did is read before i is moved from.
    return Event{i.did, time_us, EventKind::identity, std::nullopt, std::nullopt, std::move(i)};
}

Event EventGenerator::account(std::int64_t time_us) {
    static constexpr std::string_view inactive_statuses[] = {"deactivated", "deactivated", "takendown", "suspended",
                                                             "deleted"};
    const std::uint64_t account = pick_account(random_);
    Account a{++seq_, did_of(account), iso_time(some_time_before(random_, time_us, second_us)), random_.chance(0.8),
              std::nullopt};
    // Only inactive accounts, about one in five, get a status; two in five of those are
    // deactivated, which is listed twice.
    if (!a.active) a.status = std::string(pick(random_, inactive_statuses));
    return Event{a.did, time_us, EventKind::account, std::nullopt, std::move(a), std::nullopt};
}

}  // namespace tarnwheel::sim
