// Unsigned numbers loaded from unaligned bytes in either byte order: the
// one definition that the engines and both message readers use.
#pragma once

#include <cstdint>
#include <cstring>

namespace nolka {
namespace bytes {

constexpr bool kHostBigEndian =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    true;
#else
    false;
#endif

// `BE`: the bytes are big-endian.
template <bool BE>
inline uint16_t ld16(const unsigned char* p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return BE != kHostBigEndian ? __builtin_bswap16(v) : v;
}
template <bool BE>
inline uint32_t ld32(const unsigned char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return BE != kHostBigEndian ? __builtin_bswap32(v) : v;
}
template <bool BE>
inline uint64_t ld64(const unsigned char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return BE != kHostBigEndian ? __builtin_bswap64(v) : v;
}

inline uint32_t ld32(const unsigned char* p, bool big_endian) noexcept {
    return big_endian ? ld32<true>(p) : ld32<false>(p);
}

}  // namespace bytes
}  // namespace nolka
