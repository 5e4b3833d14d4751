// Whether this tree is built under AddressSanitizer (its tests and the programs they run alike):
// there memory figures are the sanitizer's, and byte-by-byte work is many times slower.
#pragma once

namespace plr::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

} // namespace plr::test
