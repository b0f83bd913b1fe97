// The built-in faceplate and font: size, opacity, printed colours at fixed places, and the
// font file's header.
#include "editor/assets/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

namespace {

using qor::editor::faceplate_rgba;
using qor::editor::kFaceplateHeight;
using qor::editor::kFaceplateWidth;

// Turns panel units into bitmap pixels: the panel height of 64.8862 units used below comes to 368
// rows.
constexpr double kUnit = 5.671466;  // pixels per panel unit at the bitmap's size

// Reads the pixel that contains the point: (5.0, 30.0) scales to (28.36, 170.14), so column 28 of
// row 170, at four bytes per pixel. The point must lie on the faceplate, because the index is used
// just as it comes out.
std::array<int, 4> pixel_at_units(double x, double y) {
    const auto px = static_cast<uint32_t>(std::floor(x * kUnit));
    const auto py = static_cast<uint32_t>(std::floor(y * kUnit));
    const uint8_t* p = faceplate_rgba().data() + (size_t(py) * kFaceplateWidth + px) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(Faceplate, IsOpaqueRgbaOfTheFaceplateSize) {
    const auto bytes = faceplate_rgba();
    ASSERT_EQ(bytes.size(), size_t{kFaceplateWidth} * kFaceplateHeight * 4);
    // Counted rather than checked pixel by pixel, so a bad bitmap gives one failure with the
    // number of pixels.
    size_t translucent = 0;
    for (size_t i = 3; i < bytes.size(); i += 4) translucent += bytes[i] != 255;
    EXPECT_EQ(translucent, 0u);
}

// Places where the faceplate shows a flat printed colour.
TEST(Faceplate, PrintedColoursSitWhereTheLayoutPutsThem) {
    struct Probe {
        const char* what;
        double x, y;
        std::array<int, 4> rgba;
    };
    constexpr std::array<int, 4> panel_grey{56, 56, 59, 255}, cream{236, 230, 214, 255}, white{255, 255, 255, 255};
    // The colours are compared exactly, so a probe must stay clear of edges where two colours
    // blend.
    const Probe probes[] = {
        {"panel grey left of the input knob", 5.0, 30.0, panel_grey},
        {"panel grey between the knobs and the meter", 150.0, 27.0, panel_grey},
        {"cream border, left edge", 1.4, 32.0, cream},
        {"cream border, bottom edge", 115.0, 64.8862 - 1.4, cream},
        {"white cap of the input knob", 20.0, 42.8 + 3.0, white},
        {"white cap of the mix knob", 194.0 - 3.0, 42.8, white},
        {"white cap of the trim knob", 92.0, 44.0 + 2.5, white},
    };
    for (const Probe& probe : probes) EXPECT_EQ(pixel_at_units(probe.x, probe.y), probe.rgba) << probe.what;
}

TEST(Font, IsATrueTypeFileWithHeadAndGlyphTables) {
    const auto ttf = qor::editor::kalam_bold_ttf();
    ASSERT_GT(ttf.size(), 12u);
    EXPECT_EQ(ttf[0], 0x00);
    EXPECT_EQ(ttf[1], 0x01);
    EXPECT_EQ(ttf[2], 0x00);
    EXPECT_EQ(ttf[3], 0x00);
    // Numbers in the file are big-endian: bytes 0x00 0x0F would mean 15 tables, whose 16-byte
    // records after the 12-byte header need 252 bytes.
    const size_t tables = size_t(ttf[4]) << 8 | ttf[5];
    ASSERT_GE(ttf.size(), 12 + tables * 16);
    bool head = false, glyf = false, cmap = false;
    for (size_t i = 0; i < tables; ++i) {
        const uint8_t* record = ttf.data() + 12 + i * 16;
        const std::string tag(reinterpret_cast<const char*>(record), 4);
        head |= tag == "head";
        glyf |= tag == "glyf";
        cmap |= tag == "cmap";
        if (tag == "head") {
            // A record holds tag, checksum, offset and length, four bytes each; the offset counts
            // from the start of the file.
            const size_t offset = size_t(record[8]) << 24 | size_t(record[9]) << 16 | size_t(record[10]) << 8 | record[11];
            // The last byte read below is table[19], hence 20 bytes from the offset.
            ASSERT_LE(offset + 20, ttf.size());
            const uint8_t* table = ttf.data() + offset;
            EXPECT_EQ(uint32_t(table[12]) << 24 | uint32_t(table[13]) << 16 | uint32_t(table[14]) << 8 | table[15],
                      0x5F0F3CF5u);  // magic number
            EXPECT_EQ(uint32_t(table[18]) << 8 | table[19], 1000u);  // units per em
        }
    }
    EXPECT_TRUE(head && glyf && cmap);
}

}  // namespace
