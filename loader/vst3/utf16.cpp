/*
 * Converts text between UTF-8 and UTF-16 one scalar value at a time. to_utf16 pulls scalars from
 * next_scalar and writes one or two units for each, while from_utf16 joins surrogate pairs and
 * hands the result to append_utf8. Malformed input does not stop a conversion: it turns into
 * U+FFFD and reading goes on.
 */
#include "loader/vst3/utf16.h"

namespace qor::bridge {
namespace {

// The next scalar value of a UTF-8 text; U+FFFD for a malformed sequence (one byte consumed).
char32_t next_scalar(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // C0 and C1 could only start overlong forms, F5 and up would pass U+10FFFF, and 80 to BF are
    // continuation bytes, so these get -1.
    const int extra = b0 >= 0xF0 && b0 <= 0xF4 ? 3 : b0 >= 0xE0 && b0 < 0xF0 ? 2 : b0 >= 0xC2 && b0 < 0xE0 ? 1 : -1;
    if (extra < 0 || i + size_t(extra) >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Rejects overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte sequence must
    // reach.
    const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (c < min_for[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += size_t(extra) + 1;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

void to_utf16(std::string_view text, char16_t* out, size_t capacity) {
    if (!out || capacity == 0) return;
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        const size_t units = c >= 0x10000 ? 2 : 1;
        // The extra 1 keeps room for the NUL: with capacity 3 and one unit written, a surrogate
        // pair needs 1 + 2 + 1 = 4, so the text ends before it.
        if (n + units + 1 > capacity) break;
        if (units == 2) {
            // U+1F600 leaves 0xF600 after the subtraction, giving 0xD83D and 0xDE00.
            out[n++] = char16_t(0xD800 + ((c - 0x10000) >> 10));
            out[n++] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out[n++] = char16_t(c);
        }
    }
    out[n] = 0;
}

std::string from_utf16(const char16_t* text, size_t max_units) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < max_units && text[i]; ++i) {
        char32_t c = text[i];
        // The bound is checked before the second unit is read, so a high surrogate in the last
        // allowed unit counts as unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max_units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace qor::bridge
