/*
 * Checks that compress_json produces the same bytes as a plain zstd streaming run with the
 * built-in dictionary, and that each frame decodes on its own back to its text.
 * TARNWHEEL_WITH_DICTIONARY selects which tests are built: with it, frames are compared with those
 * of reference_frame and read back by decompress; without it, compression must fail with a fixed
 * text and leave the caller's buffer alone. Both variants take their input from sample_texts.
 * Expected frames are computed at run time with the linked zstd, so no stored frames need
 * updating.
 */
#include "server/compression/compression.hpp"
#include "server/compression/dictionary.hpp"

#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwheel {
namespace {

// Typical, small, empty and multi-block inputs; the large one exceeds both a zstd block
// and the window, and is half repetitive so matches reach back across blocks.
std::vector<std::string> sample_texts() {
    // The order matters: AppendingFormKeepsWhatTheBufferHeld picks the commit record by its index
    // 3.
    std::vector<std::string> texts = {
        "",
        "{}",
        R"({"did":"did:example:alice","time_us":1725911162329308,"kind":"identity","identity":{"did":"did:example:alice","handle":"alice.example.com","seq":1409752997,"time":"2024-09-05T06:11:04.870Z"}})",
        R"({"did":"did:example:bob","time_us":1725516665333808,"kind":"commit","commit":{"rev":"3l3f6nzl3cv2s","operation":"create","collection":"net.example.feed.post","rkey":"3l3f6nzkrk22s","record":{"$type":"net.example.feed.post","createdAt":"2024-09-05T06:11:04.870Z","langs":["en"],"text":"Hello, subscribers! This is an example post."},"cid":"bafyreibiqhxzkmv7wqfmbzmemgqcmdbpxcgcvfvntoahnzk3g3xgaj3ywi"}})",
    };
    // A fixed seed gives the same text on each run, since the standard specifies this generator's
    // output.
    std::mt19937_64 random{20240905};
    std::string large = R"({"did":"did:example:carol","kind":"commit","commit":{"record":{"text":")";
    while (large.size() < 3 * 1024 * 1024) {
        const auto word = random();
        // Both arms become a string_view, the second one into a temporary string. That temporary
        // lives until the end of the statement, so the append copies the digits in time; a view
        // stored in a variable first would dangle.
        large += (word % 2) ? std::string_view{"a repeated phrase about the stream "}
                            : std::to_string(word);
        large += ' ';
    }
    large += R"("}}})";
    texts.push_back(std::move(large));
    return texts;
}

#if TARNWHEEL_WITH_DICTIONARY

// The frame exactly as the plain recipe makes it: a fresh context at level 3 with the
// dictionary loaded by copy, the text streamed in and then the frame ended.
std::string reference_frame(std::string_view json, std::span<const std::byte> dictionary) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context{ZSTD_createCCtx(), &ZSTD_freeCCtx};
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3)));
    EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_loadDictionary(context.get(), dictionary.data(), dictionary.size())));
    // Half the text's size is only a first guess, and step enlarges it when it is full. For an
    // empty text it is 0 bytes, and the first step makes it max(0, 64) = 64.
    std::string out(json.size() / 2, '\0');
    ZSTD_inBuffer input{json.data(), json.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    auto step = [&](ZSTD_EndDirective directive) {
        if (output.pos == output.size) {
            // Resizing may move the bytes, so dst and size are refreshed, while pos stays and the
            // output continues where it stopped.
            out.resize(std::max<std::size_t>(out.size() * 2, 64));
            output.dst = out.data();
            output.size = out.size();
        }
        const std::size_t remaining = ZSTD_compressStream2(context.get(), &output, &input, directive);
        EXPECT_FALSE(ZSTD_isError(remaining)) << ZSTD_getErrorName(remaining);
        // An error becomes 0, which ends the ZSTD_e_end loop below instead of repeating the failed
        // call.
        return ZSTD_isError(remaining) ? 0 : remaining;
    };
    // At least one ZSTD_e_continue call, so that even an empty text is not announced as size 0.
    do step(ZSTD_e_continue);
    while (input.pos < input.size);
    // A result above 0 means that the context still holds data that did not fit into the output; 0
    // means the frame is finished and fully written.
    while (step(ZSTD_e_end) != 0) {
    }
    out.resize(output.pos);
    return out;
}

std::string compressed(std::string_view json) {
    auto frame = compress_json(json);
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void. The caller
    // goes on with an empty string.
    if (!frame) {
        ADD_FAILURE() << frame.error();
        return {};
    }
    return std::move(*frame);
}

std::string decompress(std::string_view frame, std::span<const std::byte> dictionary) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context{ZSTD_createDCtx(), &ZSTD_freeDCtx};
    EXPECT_FALSE(ZSTD_isError(ZSTD_DCtx_loadDictionary(context.get(), dictionary.data(), dictionary.size())));
    std::string out;
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    // Any non-zero start lets the loop begin. An empty frame skips the loop and is then reported
    // as incomplete.
    std::size_t status = 1;
    // Stops at the end of the first frame, so bytes behind it stay unread and show up in the
    // position check below.
    while (status != 0 && input.pos < input.size) {
        const std::size_t old = out.size();
        out.resize(old + ZSTD_DStreamOutSize());
        ZSTD_outBuffer output{out.data() + old, ZSTD_DStreamOutSize(), 0};
        status = ZSTD_decompressStream(context.get(), &output, &input);
        // Cuts the chunk back to what was written. The output buffer is new in each round, so its
        // pos counts from `old`.
        out.resize(old + output.pos);
        if (ZSTD_isError(status)) {
            ADD_FAILURE() << ZSTD_getErrorName(status);
            return {};
        }
    }
    EXPECT_EQ(status, 0u) << "frame incomplete";
    EXPECT_EQ(input.pos, input.size) << "bytes after the frame";
    return out;
}

TEST(Dictionary, BuiltInDictionaryIsTheStandardFormatWithItsId) {
    ASSERT_TRUE(dictionary_available());
    const auto dictionary = builtin_dictionary();
    ASSERT_TRUE(dictionary);
    ASSERT_EQ(dictionary->size(), dictionary_size);
    const unsigned char magic[] = {0x37, 0xA4, 0x30, 0xEC};
    EXPECT_EQ(std::memcmp(dictionary->data(), magic, sizeof magic), 0);
    EXPECT_EQ(ZDICT_getDictID(dictionary->data(), dictionary->size()), dictionary_id);
    // Both sides are pointers, so this asks for the same storage, which is stricter than equal
    // contents.
    EXPECT_EQ(builtin_dictionary()->data(), dictionary->data()) << "the same bytes on every call";
}

TEST(Compression, FramesAreByteIdenticalToThePlainRecipe) {
    const auto dictionary = *builtin_dictionary();
    for (const auto& text : sample_texts()) {
        SCOPED_TRACE(text.size());
        const auto expected = reference_frame(text, dictionary);
        // Twice on this thread (the retained context must not carry anything over) and once on another.
        for (int i = 0; i < 2; ++i) {
            const auto frame = compress_json(text);
            ASSERT_TRUE(frame) << frame.error();
            // EXPECT_TRUE on the comparison keeps a failure from printing two binary frames, which
            // can be long for the last text; the trace names the text by its size.
            EXPECT_TRUE(*frame == expected);
        }
        std::string other;
        // The join completes before `other` is read, so the two threads need no lock.
        std::thread{[&] { other = compressed(text); }}.join();
        EXPECT_TRUE(other == expected);
    }
}

TEST(Compression, EachFrameIsOneStandaloneFrameWithDictionaryIdAndNoSizeOrChecksum) {
    const auto dictionary = *builtin_dictionary();
    const auto texts = sample_texts();
    std::vector<std::string> frames;
    for (const auto& text : texts) frames.push_back(compressed(text));
    // Decompressed alone with a fresh context each, in reverse order.
    for (std::size_t i = frames.size(); i-- > 0;) {
        const std::string& frame = frames[i];
        SCOPED_TRACE(texts[i].size());
        // Equality means that one frame fills the whole string; a second frame behind it would
        // make the left side smaller.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), dictionary_id);
        EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
        // Frame header descriptor: the byte after the 4-byte magic; bit 2 is the checksum flag.
        EXPECT_EQ(static_cast<unsigned char>(frame[4]) & 0x04, 0);
        EXPECT_TRUE(decompress(frame, dictionary) == texts[i]);
    }
}

TEST(Compression, AppendingFormKeepsWhatTheBufferHeld) {
    const std::string text = sample_texts()[3];
    std::string out = "prefix";
    ASSERT_TRUE(compress_json(text, out));
    EXPECT_EQ(out.substr(0, 6), "prefix");
    // What follows the six bytes of "prefix" must equal a frame made without a prefix, so existing
    // content must not influence the compression.
    EXPECT_EQ(out.substr(6), compressed(text));
}

#else

// Compared byte for byte, including the dash, which is not ASCII, so both texts need the same
// encoding.
constexpr std::string_view unavailable = "zstd dictionary not vendored — compress=true unavailable";

TEST(Dictionary, BuildWithoutDictionaryHasNone) {
    EXPECT_FALSE(dictionary_available());
    EXPECT_FALSE(builtin_dictionary());
}

TEST(Compression, WithoutDictionaryEveryCallFailsWithTheUnavailableText) {
    for (const auto& text : sample_texts()) {
        const auto frame = compress_json(text);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), unavailable);
        // A failed call must not clear or extend the buffer, so a caller keeps what it had
        // collected.
        std::string out = "kept";
        EXPECT_EQ(compress_json(text, out).error(), unavailable);
        EXPECT_EQ(out, "kept");
    }
}

#endif

}  // namespace
}  // namespace tarnwheel
