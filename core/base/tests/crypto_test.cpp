/*
 * Tests digests, Base64, UUIDs and UTF-8 handling against fixed expected values and against each
 * other. The hashes and the lossy decoder are also fed in pieces, which must give the same result
 * as the whole input, so that state kept between calls is covered. The UTF-8 tests run every
 * repaired text through the strict validator as well.
 */
#include <palavo/base/crypto.h>
#include <palavo/base/file_digest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <unistd.h>

using namespace palavo;

TEST(Crypto, Sha256KnownVectors)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 incremental;
    incremental.update("a");
    incremental.update("bc");
    // Splitting "abc" after the first byte must not change the digest.
    EXPECT_EQ(to_hex(incremental.finish()), sha256_hex("abc"));
}

// A file read in pieces smaller than itself hashes as its whole bytes, from
// where the descriptor stands.
TEST(Crypto, Sha256OfAnOpenFile)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "xabc", 4), 4);
    ::close(fds[1]);
    char skip;
    ASSERT_EQ(::read(fds[0], &skip, 1), 1);
    // The x is already consumed, and a pipe can't be rewound, so only "abc" is left. A piece size
    // of 2 makes it arrive as "ab" and "c".
    auto digest = sha256_hex_of_fd(fds[0], "pipe", 2);
    ::close(fds[0]);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256_hex("abc"));
    // The number was closed above, so the first read fails; the error must carry the name passed
    // in.
    auto closed = sha256_hex_of_fd(fds[0], "closed");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().to_string().starts_with("read closed: ")) << closed.error().to_string();
}

TEST(Crypto, SipHash13ReferenceVectorsAndPieces)
{
    // Key 00 01 .. 0f as two little-endian words.
    constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(siphash13("", k0, k1), 0xabac0158050fc4dcULL);
    std::string message;
    for (int i = 0; i < 64; ++i)
        message.push_back(char(i));
    // Fed in uneven pieces the digest is that of the whole, across every length.
    for (std::size_t length = 0; length <= message.size(); ++length) {
        auto whole = siphash13(std::string_view(message).substr(0, length), k0, k1);
        SipHash13 pieces(k0, k1);
        // at advances by the old step before the next is worked out, giving pieces of 1, 3, 5, 2,
        // 4, 6 and then 3 again. They fall at changing offsets within the hash's eight-byte words.
        // min trims the last piece to the length.
        for (std::size_t at = 0, step = 1; at < length; at += step, step = step % 5 + 2)
            pieces.update(std::string_view(message).substr(at, std::min(step, length - at)));
        EXPECT_EQ(pieces.finish(), whole) << length;
    }
}

TEST(Crypto, HmacSha256Rfc4231Case2)
{
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64RoundTripsAndRefusesGarbage)
{
    // One, two and three bytes cover both paddings and none. The last case passes its length
    // because it holds a zero byte.
    struct Case {
        std::string plain, encoded;
    } cases[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" },
        { std::string("\xff\x00\x10", 3), "/wAQ" } };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_encode(c.plain), c.encoded);
        EXPECT_EQ(base64_decode(c.encoded).value(), c.plain);
    }
    // Missing padding is accepted: two characters carry 12 bits, enough for one byte. A single one
    // carries 6 and is refused.
    EXPECT_EQ(base64_decode("Zg").value(), "f");
    EXPECT_FALSE(base64_decode("Z").has_value());
    EXPECT_FALSE(base64_decode("Zm9v!").has_value());
    EXPECT_FALSE(base64_decode("Zm\xff" "v").has_value());
    EXPECT_FALSE(base64_decode("Zm9vZ\x80").has_value());
    // Every byte value, at every offset within a group of three.
    std::string every;
    // 7 shares no factor with 256, so the values run through all 256 before repeating.
    for (int i = 0; i < 256 * 3 + 2; ++i)
        every.push_back(char(i * 7 % 256));
    // 97 leaves 1 when divided by 3, so successive lengths go through all three padding cases.
    for (std::size_t length = 0; length <= every.size(); length += 97)
        EXPECT_EQ(base64_decode(base64_encode(every.substr(0, length))).value(), every.substr(0, length));
}

TEST(Crypto, UuidV4FormAndDecimal)
{
    auto a = Uuid::v4();
    auto text = a.to_string();
    // The 4 is the version digit; 8, 9, a or b carries the variant bits.
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << text;
    EXPECT_NE(text, Uuid::v4().to_string());

    Uuid max;
    max.bytes.fill(0xff);
    // The largest 128-bit value needs 39 digits, so the conversion can't go through a 64-bit
    // integer.
    EXPECT_EQ(max.to_decimal(), "340282366920938463463374607431768211455");
    Uuid small;
    // The last byte is the least significant one, and the other bytes start at zero.
    small.bytes[15] = 42;
    EXPECT_EQ(small.to_decimal(), "42");
}

#include <palavo/base/utf8.h>
#include <palavo/base/utf8_decoder.h>

TEST(Utf8, AcceptsWellFormedRefusesMalformed)
{
    EXPECT_TRUE(is_valid_utf8("zażółć gęślą jaźń „”"));
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x8e\xa4"));
    // In order: overlong, surrogate, past U+10FFFF, cut short, a lone continuation byte, and a
    // byte that never occurs in UTF-8.
    for (auto bad : { "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff" })
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedSubsequence)
{
    std::string const r = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes in every hex digit after it: "\x82a"
    // would be one escape, not a byte and a letter.
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        { "zażółć \xf0\x9f\x8e\xa4", "zażółć \xf0\x9f\x8e\xa4" },
        { "\x80\x80\x80", r + r + r },                   // lone continuation bytes, one each
        { std::string(105, '\x80'), [&] { std::string s; for (int i = 0; i < 105; ++i) s += r; return s; }() },
        { "\xe2\x82", r },                               // a truncated sequence is one
        { "\xe2\x82" "a", r + "a" },
        { "\xf0\x9f\x8e" "\xf0\x9f\x8e\xa4", r + "\xf0\x9f\x8e\xa4" },
        { "\xc0\xaf", r + r },                           // overlong: C0 is never a lead
        { "\xe0\x80\xaf", r + r + r },                   // overlong three-byte form
        { "\xed\xa0\x80", r + r + r },                   // a surrogate
        { "\xf4\x90\x80\x80", r + r + r + r },           // past U+10FFFF
        { "\xf5\xff", r + r },
        { "a\xff" "b", "a" + r + "b" },
        { "\xe2\x28\xa1", r + "(" + r },                 // the breaking byte is read again
    };
    for (auto const& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
        // Read in two pieces cut anywhere, even inside a sequence: the same text.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            // Cuts at 0 and at the full size also feed an empty piece, which must change nothing.
            // A cut inside a sequence leaves its prefix in the decoder until the next piece or
            // finish settles it.
            Utf8LossyDecoder decoder;
            std::string out;
            decoder.feed(std::string_view(c.in).substr(0, cut), out);
            decoder.feed(std::string_view(c.in).substr(cut), out);
            decoder.finish(out);
            EXPECT_EQ(out, c.out) << c.in << " cut at " << cut;
        }
    }
}
