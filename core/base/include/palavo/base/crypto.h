// Hashing, message authentication, Base64 and randomness (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <palavo/base/error.h>

namespace palavo {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::string_view bytes);
template<std::size_t N>
std::string to_hex(std::array<std::uint8_t, N> const& bytes)
{
    return to_hex(std::string_view(reinterpret_cast<char const*>(bytes.data()), N));
}

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;
    void update(std::string_view bytes);
    Sha256Digest finish();

private:
    void* m_ctx;
};

// SipHash-1-3 (one compression round, three finalisation rounds) with a
// 128-bit key given as two little-endian halves: a fast keyed 64-bit digest
// for names and tables, not a message authentication code.
class SipHash13 {
public:
    SipHash13(std::uint64_t key0 = 0, std::uint64_t key1 = 0);
    void update(std::string_view bytes);
    std::uint64_t finish() const;

private:
    void compress(std::uint64_t block);

    std::uint64_t m_v0, m_v1, m_v2, m_v3;
    std::uint64_t m_tail { 0 };
    std::uint64_t m_length { 0 };
};

std::uint64_t siphash13(std::string_view bytes, std::uint64_t key0 = 0, std::uint64_t key1 = 0);

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Accepts standard Base64 with or without padding; anything else is an error.
Result<std::string> base64_decode(std::string_view text);

// Cryptographically secure random bytes.
void random_fill(void* buffer, std::size_t size);
std::string random_bytes(std::size_t size);
std::uint64_t random_u64();

// Frees the calling thread's cryptographic state (its random generator) now,
// for a short-lived thread that may still be ending when the process exits.
void release_thread_crypto_state();

// A random version-4 UUID.
struct Uuid {
    std::array<std::uint8_t, 16> bytes {};

    static Uuid v4();
    // Lower-case hyphenated form.
    std::string to_string() const;
    // The 128-bit value (big-endian byte order) in decimal.
    std::string to_decimal() const;
};

inline std::string uuid_v4() { return Uuid::v4().to_string(); }

} // namespace palavo
