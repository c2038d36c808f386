/*
 * Hashes byte strings with SipHash-2-4 under a 128-bit key that each process draws at random once,
 * so hash values differ between runs. Each 8-byte block, read little-endian, goes through two
 * rounds. The leftover bytes and the length then form a last block, and four finishing rounds
 * follow.
 */
#include "store/keyed_hash.h"

#include <cstring>
#include <random>

#include <endian.h>

namespace qav {
namespace {

constexpr std::uint64_t Rotl(std::uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void Round()
    {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    void Block(std::uint64_t m)
    {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }
};

std::uint64_t LittleEndian(const unsigned char* p, std::size_t n)
{
    // A tail shorter than 8 bytes is assembled byte by byte, so the read never goes past the data,
    // and an empty tail gives 0.
    if (n == 8) { // the whole blocks: one load
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return le64toh(v);
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

SipKey ProcessKey()
{
    // random_device reads the system's entropy source (getrandom on Linux).
    std::random_device source;
    SipKey key;
    // Two draws from the source are joined into each 64-bit half of the key.
    key.k0 = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    key.k1 = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    return key;
}

} // namespace

std::uint64_t SipHash24(const SipKey& key, std::string_view bytes)
{
    SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
               key.k1 ^ 0x7465646279746573ull};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.Block(LittleEndian(p + i, 8));
    // Only the low byte of the length survives the shift. Example: 13 bytes give one whole block,
    // then a block holding the last 5 bytes with 13 in its top byte.
    s.Block(LittleEndian(p + whole, bytes.size() - whole) | (static_cast<std::uint64_t>(bytes.size()) << 56));
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t KeyedHash(std::string_view bytes)
{
    // The key is made on first use and then shared by every call in the process.
    static const SipKey key = ProcessKey();
    return SipHash24(key, bytes);
}

} // namespace qav
