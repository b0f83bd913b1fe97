// Whether this test program is built with AddressSanitizer. The longest tests take a lighter
// form there: every case and every transition they check, with less audio repeating the same
// path in between; the optimised builds run them in full.
#pragma once

namespace qor::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace qor::test
