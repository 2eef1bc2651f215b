// CityHash64 as defined by CityHash 1.1. Type ids are this hash of type names and travel in files
// and protocol payloads, so every constant, rotation and branch boundary below is part of the
// format: inputs of 0-16, 17-32, 33-64 and over 64 bytes take separate paths.

#include <cstring>
#include <utility>

#include "tarvo_core/reflection/type_id.h"

namespace RIdidive::detail {
namespace {

// The empty input hashes to k2 itself, and k2 also forms the length-dependent multiplier k2 + len
// * 2 on the paths for 4 to 64 bytes.
constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

// The algorithm reads little-endian words; x86-64 is little endian.
inline uint64_t Fetch64(const unsigned char* p) {
    // memcpy allows p to have any alignment, which matters because the callers read at offsets
    // such as len - 8. Eight bytes must be readable at p.
    uint64_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline uint32_t Fetch32(const unsigned char* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

inline uint64_t Rotate(uint64_t value, int shift) {
    // A shift of 0 is handled apart because value << 64 is undefined for a 64-bit operand.
    return shift == 0 ? value : ((value >> shift) | (value << (64 - shift)));
}

inline uint64_t ShiftMix(uint64_t value) {
    // Folds the top 17 bits (64 - 47) into the lowest 17, since multiplication only carries
    // changes upwards.
    return value ^ (value >> 47);
}

inline uint64_t ByteSwap64(uint64_t value) {
    return __builtin_bswap64(value);
}

inline uint64_t HashLen16(uint64_t u, uint64_t v, uint64_t mul) {
    uint64_t a = (u ^ v) * mul;
    a ^= (a >> 47);
    uint64_t b = (v ^ a) * mul;
    b ^= (b >> 47);
    b *= mul;
    return b;
}

inline uint64_t HashLen16(uint64_t u, uint64_t v) {
    return HashLen16(u, v, kMul);
}

uint64_t HashLen0to16(const unsigned char* s, size_t len) {
    // The two 8-byte reads overlap when len is below 16, so no byte is missed and none outside the
    // input is touched. For len 12 they cover bytes 0-7 and 4-11.
    if (len >= 8) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = Fetch64(s) + k2;
        const uint64_t b = Fetch64(s + len - 8);
        const uint64_t c = Rotate(b, 37) * mul + a;
        const uint64_t d = (Rotate(a, 25) + b) * mul;
        return HashLen16(c, d, mul);
    }
    // The same overlap with 4-byte reads: len 5 reads bytes 0-3 and 1-4. Because a is 64 bits
    // wide, a << 3 loses no bits.
    if (len >= 4) {
        const uint64_t mul = k2 + len * 2;
        const uint64_t a = Fetch32(s);
        return HashLen16(len + (a << 3), Fetch32(s + len - 4), mul);
    }
    if (len > 0) {
        // First, middle and last byte cover 1 to 3 bytes. Length 1 uses s[0] three times, length 2
        // uses s[0], s[1], s[1], and length 3 uses each byte once.
        const uint8_t a = s[0];
        const uint8_t b = s[len >> 1];
        const uint8_t c = s[len - 1];
        const uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
        const uint32_t z = static_cast<uint32_t>(len) + (static_cast<uint32_t>(c) << 2);
        return ShiftMix(y * k2 ^ z * k0) * k2;
    }
    // Reached only for length 0, without reading s, so a null pointer with length 0 is fine here.
    return k2;
}

uint64_t HashLen17to32(const unsigned char* s, size_t len) {
    const uint64_t mul = k2 + len * 2;
    // Two reads from the front and two from the back cover the input. Length 17 reads at offsets
    // 0, 8, 9 and 1.
    const uint64_t a = Fetch64(s) * k1;
    const uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 8) * mul;
    const uint64_t d = Fetch64(s + len - 16) * k2;
    return HashLen16(Rotate(a + b, 43) + Rotate(c, 30) + d, a + Rotate(b + k2, 18) + c, mul);
}

// A 16-byte hash of 32 bytes and two seeds; weak on its own, mixed further by the callers.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b) {
    a += w;
    b = Rotate(b + a + z, 21);
    // c must hold a after w is added but before x and y are, because the second result uses that
    // intermediate sum.
    const uint64_t c = a;
    a += x;
    a += y;
    b += Rotate(a, 44);
    return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const unsigned char* s, uint64_t a, uint64_t b) {
    return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

uint64_t HashLen33to64(const unsigned char* s, size_t len) {
    const uint64_t mul = k2 + len * 2;
    // The first 32 and the last 32 bytes are read, overlapping below 64. For length 33 the back
    // reads start at offsets 1, 9, 17 and 25.
    uint64_t a = Fetch64(s) * k2;
    uint64_t b = Fetch64(s + 8);
    const uint64_t c = Fetch64(s + len - 24);
    const uint64_t d = Fetch64(s + len - 32);
    const uint64_t e = Fetch64(s + 16) * k2;
    const uint64_t f = Fetch64(s + 24) * 9;
    const uint64_t g = Fetch64(s + len - 8);
    const uint64_t h = Fetch64(s + len - 16) * mul;
    const uint64_t u = Rotate(a + g, 43) + (Rotate(b, 30) + c) * 9;
    const uint64_t v = ((a + g) ^ d) + f + 1;
    const uint64_t w = ByteSwap64((u + v) * mul) + h;
    const uint64_t x = Rotate(e + f, 42) + c;
    const uint64_t y = (ByteSwap64((v + w) * mul) + g) * mul;
    const uint64_t z = e + f + c;
    a = ByteSwap64((x + z) * mul + y) + b;
    b = ShiftMix((z + a) * mul + d + h) * mul;
    return b + x;
}

} // namespace

uint64_t CityHash64(const void* data, size_t len) {
    const unsigned char* s = static_cast<const unsigned char*>(data);
    if (len <= 32) {
        return len <= 16 ? HashLen0to16(s, len) : HashLen17to32(s, len);
    }
    if (len <= 64) {
        return HashLen33to64(s, len);
    }

    // Over 64 bytes: seed from the last 64 bytes, then run over 64-byte chunks from the start; the
    // chunk count covers len - 1 bytes rounded down, so the tail is only seen through the seeds.
    uint64_t x = Fetch64(s + len - 40);
    uint64_t y = Fetch64(s + len - 16) + Fetch64(s + len - 56);
    uint64_t z = HashLen16(Fetch64(s + len - 48) + len, Fetch64(s + len - 24));
    std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + len - 64, len, z);
    std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + len - 32, y + k1, x);
    x = x * k1 + Fetch64(s);

    // Length 65 gives 64 and one pass, 128 also gives one pass, and 129 gives two. The result is a
    // non-zero multiple of 64, so the do-while can subtract down to exactly 0.
    size_t remaining = (len - 1) & ~static_cast<size_t>(63);
    do {
        x = Rotate(x + y + v.first + Fetch64(s + 8), 37) * k1;
        y = Rotate(y + v.second + Fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + Fetch64(s + 40);
        z = Rotate(z + w.first, 33) * k1;
        // The order of these updates is part of the hash: v is replaced using the old w, then w is
        // replaced using its own old second half and the y and z computed above. The swap comes
        // after both.
        v = WeakHashLen32WithSeeds(s, v.second * k1, x + w.first);
        w = WeakHashLen32WithSeeds(s + 32, z + w.second, y + Fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        remaining -= 64;
    } while (remaining != 0);
    return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * k1 + z, HashLen16(v.second, w.second) + x);
}

} // namespace RIdidive::detail
