// SHA-256 through the system's own CNG provider (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <array>

#include "loader/digest.h"

namespace qor::loader {

namespace {

// Size of a SHA-256 result; hex() turns it into 64 characters.
constexpr size_t kDigestBytes = 32;

std::string hex(const std::array<unsigned char, kDigestBytes>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(2 * kDigestBytes, '0');
    for (size_t i = 0; i < kDigestBytes; ++i) {
        // The high half goes first, so byte 0xAF becomes "af".
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

// One hash object for one digest; every step reports whether the provider took it.
struct Hash {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE handle = nullptr;
    // CNG reports success as 0. Failure at either step leaves handle null, which add() and text()
    // take as the sign that no hash exists.
    Hash() {
        if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) algorithm = nullptr;
        if (algorithm && BCryptCreateHash(algorithm, &handle, nullptr, 0, nullptr, 0, 0) != 0) handle = nullptr;
    }
    ~Hash() {
        // The hash goes before the provider it was created from.
        if (handle) BCryptDestroyHash(handle);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    bool add(const void* bytes, size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        while (handle && size > 0) {
            // The length parameter is a 32-bit ULONG, so large input goes in pieces: 3 GiB becomes
            // three calls of 1 GiB.
            const ULONG chunk = ULONG(size > (1u << 30) ? (1u << 30) : size);
            if (BCryptHashData(handle, const_cast<PUCHAR>(p), chunk, 0) != 0) return false;
            p += chunk;
            size -= chunk;
        }
        // Empty input skips the loop and succeeds as long as the hash object exists.
        return handle != nullptr;
    }
    // Finishing ends the hash object's use, so call this once, after the last add().
    std::optional<std::string> text() {
        std::array<unsigned char, kDigestBytes> digest{};
        if (!handle || BCryptFinishHash(handle, digest.data(), ULONG(digest.size()), 0) != 0) return std::nullopt;
        return hex(digest);
    }
};

}  // namespace

std::string sha256_text(std::string_view bytes) {
    Hash hash;
    if (!hash.add(bytes.data(), bytes.size())) return {};
    return hash.text().value_or(std::string());  // an empty text matches no digest
}

// Hashes in pieces of at most 64 KiB, so memory use doesn't grow with the file. A failed read or
// hash step drops the partial digest.
std::optional<std::string> sha256_text_of(platform::File file) {
    Hash hash;
    std::array<unsigned char, 1 << 16> buffer;
    for (;;) {
        std::int64_t n = platform::read_some(file, buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (!hash.add(buffer.data(), size_t(n))) return std::nullopt;
    }
    // For a file with nothing left to read, add() never ran, so a hash that could not be created
    // is first noticed here.
    return hash.text();
}

}  // namespace qor::loader
