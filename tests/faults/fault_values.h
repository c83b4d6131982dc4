// The values that the fault programs send and check: a function of the
// sender, the port, the step and the index, so that each side can tell a
// value the peer really sent from a shifted, lost or invented one.
#pragma once

#include <stdint.h>

inline uint64_t mixBits(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A positive double from 1 to 2^64 with 52 random mantissa bits: never a
// NaN, never near the negative markers, exact on the wire.
inline uint64_t valueBits(char from, int32_t port, int32_t step, int32_t index) {
    uint64_t key = (static_cast<uint64_t>(static_cast<uint8_t>(from)) << 56) ^
                   (static_cast<uint64_t>(static_cast<uint32_t>(port)) << 36) ^
                   (static_cast<uint64_t>(static_cast<uint32_t>(step)) << 12) ^ static_cast<uint64_t>(index);
    uint64_t h = mixBits(key);
    return ((0x3FFull + (h >> 58)) << 52) | (h & 0xFFFFFFFFFFFFFull);
}
