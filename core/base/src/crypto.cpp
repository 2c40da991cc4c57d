/*
 * Wraps OpenSSL for SHA-256, HMAC and random bytes, and implements SipHash-1-3, hex, Base64 and
 * UUID formatting by hand. Both hashers take input in pieces: update may be called repeatedly, and
 * the result depends on the joined bytes, not on where the pieces were split. The one-shot
 * functions build a hasher, feed it once and finish it. Random strings, integers and UUIDs all
 * draw from random_fill, which aborts the process rather than return without random data.
 */
#include <palavo/base/crypto.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace palavo {

Sha256Digest sha256(std::string_view bytes)
{
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::string_view bytes)
{
    // The high nibble comes first, so byte 0xaf becomes "af". The loop variable is unsigned
    // because a negative char would shift to a negative index.
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    return text;
}

Sha256::Sha256()
    : m_ctx(EVP_MD_CTX_new())
{
    // A constructor has no result to carry an error, so a context that can't be set up ends the
    // process.
    if (!m_ctx || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx)); }

void Sha256::update(std::string_view bytes)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), bytes.data(), bytes.size());
}

// Reads the digest out and then starts the context afresh, so the same object can hash another,
// unrelated message.
Sha256Digest Sha256::finish()
{
    Sha256Digest digest {};
    unsigned length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), digest.data(), &length);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha256(), nullptr);
    return digest;
}

namespace {

// The shift count must stay between 1 and 63: with 0, the right shift would be by 64, which is
// undefined.
constexpr std::uint64_t rotl(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// One mixing round over the four state words, in place. The statements depend on each other's
// results, so their order is part of the algorithm.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3)
{
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

} // namespace

// Each key half seeds two of the four words, so both halves affect the state before any input
// arrives.
SipHash13::SipHash13(std::uint64_t key0, std::uint64_t key1)
    : m_v0(key0 ^ 0x736f6d6570736575ULL)
    , m_v1(key1 ^ 0x646f72616e646f6dULL)
    , m_v2(key0 ^ 0x6c7967656e657261ULL)
    , m_v3(key1 ^ 0x7465646279746573ULL)
{
}

// Absorbs one 64-bit word with a single round, the "1" in SipHash-1-3. The word goes into m_v3
// before the round and into m_v0 after it.
void SipHash13::compress(std::uint64_t block)
{
    m_v3 ^= block;
    sip_round(m_v0, m_v1, m_v2, m_v3);
    m_v0 ^= block;
}

// Between calls, m_tail holds the last m_length % 8 bytes, lowest byte first, and its unused high
// bytes are zero. A full word is compressed at once, so the tail never holds more than seven
// bytes.
void SipHash13::update(std::string_view bytes)
{
    std::size_t i = 0;
    // Fill the pending partial word first, then whole words straight from the input.
    while (i < bytes.size() && (m_length & 7) != 0) {
        m_tail |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (m_length & 7));
        ++i;
        ++m_length;
        if ((m_length & 7) == 0) {
            compress(m_tail);
            m_tail = 0;
        }
    }
    // If input remains here, m_length is a multiple of 8 and m_tail is zero. Words are assembled
    // byte by byte, so the hash is the same on big-endian and little-endian machines.
    for (; i + 8 <= bytes.size(); i += 8, m_length += 8) {
        std::uint64_t block = 0;
        for (int b = 0; b < 8; ++b)
            block |= std::uint64_t(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
        compress(block);
    }
    // At most seven bytes are left, so this can't complete a word and needs no compress.
    for (; i < bytes.size(); ++i, ++m_length)
        m_tail |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * (m_length & 7));
}

std::uint64_t SipHash13::finish() const
{
    // Works on copies, so finish can be called at any point and more input can still follow.
    auto v0 = m_v0, v1 = m_v1, v2 = m_v2, v3 = m_v3;
    // The tail leaves the top byte free for the length modulo 256: after 300 bytes that byte is
    // 44.
    std::uint64_t block = m_tail | (m_length << 56);
    v3 ^= block;
    sip_round(v0, v1, v2, v3);
    v0 ^= block;
    v2 ^= 0xff;
    // Three closing rounds, the "3" in SipHash-1-3.
    for (int round = 0; round < 3; ++round)
        sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0, std::uint64_t key1)
{
    SipHash13 hasher(key0, key1);
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view message)
{
    Sha256Digest digest {};
    unsigned length = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<unsigned char const*>(message.data()), message.size(),
        digest.data(), &length);
    return digest;
}

namespace {
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each Base64 character; -1 for every other byte.
constexpr std::array<signed char, 256> base64_values = [] {
    std::array<signed char, 256> values {};
    values.fill(-1);
    for (int i = 0; i < 64; ++i)
        values[(unsigned char)base64_alphabet[i]] = (signed char)i;
    return values;
}();

} // namespace

// Both directions write into a buffer sized up front: these run over the
// payload of every chunk row, megabytes at a time.
std::string base64_encode(std::string_view bytes)
{
    // Rounds up to whole groups of four characters: 2 bytes give (2 + 2) / 3 * 4 = 4, and empty
    // input gives 0.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    char* to = out.data();
    auto const* from = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned const v = unsigned(from[i]) << 16 | unsigned(from[i + 1]) << 8 | unsigned(from[i + 2]);
        to[0] = base64_alphabet[v >> 18];
        to[1] = base64_alphabet[(v >> 12) & 63];
        to[2] = base64_alphabet[(v >> 6) & 63];
        to[3] = base64_alphabet[v & 63];
        to += 4;
    }
    // One or two bytes are left. For "Ma", v is 0x4d6100, whose 6-bit groups 19, 22 and 4 give
    // "TWE", and one '=' completes the group.
    if (auto rest = bytes.size() - i) {
        unsigned v = unsigned(from[i]) << 16;
        if (rest == 2)
            v |= unsigned(from[i + 1]) << 8;
        to[0] = base64_alphabet[v >> 18];
        to[1] = base64_alphabet[(v >> 12) & 63];
        to[2] = rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=';
        to[3] = '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text)
{
    // Padding is optional: it is dropped here, and the remaining length alone tells how many bytes
    // the last group holds.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    auto const rest = text.size() % 4;
    // A single leftover character carries 6 bits, too few for a byte.
    if (rest == 1)
        return err(ErrorKind::corrupt, "invalid Base64 length");
    // Two leftover characters make one byte and three make two: "TWE" gives 0 + 3 - 1 = 2.
    std::string out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
    char* to = out.data();
    auto value = [&](std::size_t at) { return int(base64_values[(unsigned char)text[at]]); };
    std::size_t i = 0;
    for (; i + 4 <= text.size(); i += 4) {
        int const a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
        // Invalid characters map to -1, and its sign bit survives the OR, so one test covers all
        // four.
        if ((a | b | c | d) < 0)
            return err(ErrorKind::corrupt, "invalid Base64 character");
        unsigned const v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6 | unsigned(d);
        to[0] = char(v >> 16);
        to[1] = char((v >> 8) & 0xff);
        to[2] = char(v & 0xff);
        to += 3;
    }
    if (rest > 0) {
        int const a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
        if ((a | b | c) < 0)
            return err(ErrorKind::corrupt, "invalid Base64 character");
        unsigned const v = unsigned(a) << 18 | unsigned(b) << 12 | unsigned(c) << 6;
        to[0] = char(v >> 16);
        if (rest == 3)
            to[1] = char((v >> 8) & 0xff);
    }
    return out;
}

void random_fill(void* buffer, std::size_t size)
{
    if (RAND_bytes(static_cast<unsigned char*>(buffer), int(size)) != 1)
        std::abort();
}

void release_thread_crypto_state() { OPENSSL_thread_stop(); }

std::string random_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    random_fill(bytes.data(), size);
    return bytes;
}

std::uint64_t random_u64()
{
    std::uint64_t value;
    random_fill(&value, sizeof value);
    return value;
}

Uuid Uuid::v4()
{
    Uuid uuid;
    random_fill(uuid.bytes.data(), uuid.bytes.size());
    // Sets the version nibble to 4 and the variant bits to binary 10, leaving 122 random bits. For
    // example, 0xe7 becomes 0x47 in byte 6, and 0xff becomes 0xbf in byte 8.
    uuid.bytes[6] = (uuid.bytes[6] & 0x0f) | 0x40;
    uuid.bytes[8] = (uuid.bytes[8] & 0x3f) | 0x80;
    return uuid;
}

std::string Uuid::to_string() const
{
    auto hex = to_hex(bytes);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

// Reads the 16 bytes as one big-endian 128-bit number. Digits come out lowest first, so 258 is
// collected as "852" and reversed at the end. Zero is handled apart because the loop would produce
// no digits for it.
std::string Uuid::to_decimal() const
{
    unsigned __int128 value = 0;
    for (auto b : bytes)
        value = (value << 8) | b;
    if (value == 0)
        return "0";
    std::string digits;
    while (value > 0) {
        digits.push_back(char('0' + int(value % 10)));
        value /= 10;
    }
    return std::string(digits.rbegin(), digits.rend());
}

} // namespace palavo
