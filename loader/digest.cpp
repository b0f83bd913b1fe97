// The one-shot and streaming SHA-256 of libcrypto's low-level interface: it carries no
// provider machinery or global library state into the module that links it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>

#include "loader/digest.h"

namespace qor::loader {

namespace {

std::string hex(const unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * SHA256_DIGEST_LENGTH, '0');
    for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

}  // namespace

std::string sha256_text(std::string_view bytes) {
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return hex(digest);
}

std::optional<std::string> sha256_text_of(platform::File file) {
    SHA256_CTX context;
    SHA256_Init(&context);
    std::array<unsigned char, 1 << 16> buffer;
    for (;;) {
        std::int64_t n = platform::read_some(file, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        SHA256_Update(&context, buffer.data(), size_t(n));
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return hex(digest);
}

}  // namespace qor::loader
