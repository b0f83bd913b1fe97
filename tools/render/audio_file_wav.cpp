// WAV files without libsndfile (the Windows build): 16-, 24- and 32-bit integer and 32-bit
// float samples, read and written. The format codes are libsndfile's, so both builds agree.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/render/audio_file.h"

namespace qor::render {

namespace {

using host::fail;

// The high half names the container and the low 16 bits the sample type, so 24-bit WAV is
// 0x010003. The writer splits a code with the same masks.
constexpr int kWav = 0x010000, kPcm16 = 0x0002, kPcm24 = 0x0003, kPcm32 = 0x0004, kFloat = 0x0006;
constexpr std::uint64_t kLargestFile = std::uint64_t(1) << 32;  // the RIFF size field's limit

// Assembles little-endian bytes by value, whatever the machine's own order. The top byte is
// widened to unsigned first, because a byte of 0x80 or more shifted by 24 would run into the sign
// bit of an int.
std::uint32_t u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
std::uint16_t u16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
void put32(std::string& out, std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i))); }
void put16(std::string& out, std::uint16_t v) { out.push_back(char(v)); out.push_back(char(v >> 8)); }

// Returns 0 for a sample type this code does not handle; the writer uses that as its test for
// support.
int bytes_per_sample(int subtype) {
    switch (subtype) {
        case kPcm16: return 2;
        case kPcm24: return 3;
        case kPcm32: case kFloat: return 4;
        default: return 0;
    }
}

}  // namespace

int float_wav_format() { return kWav | kFloat; }

std::size_t frame_count(const AudioData& audio) { return audio.channels.empty() ? 0 : audio.channels[0].size(); }

host::Result<AudioData> read_audio_file(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return fail("cannot read " + path);
    in.seekg(0, std::ios::end);
    // A failed tellg gives -1, which becomes a huge unsigned number here and is refused by the
    // size check before anything is allocated.
    const std::uint64_t size = std::uint64_t(in.tellg());
    if (size > kLargestFile) return fail("cannot read " + path + ": too large");
    in.seekg(0);
    std::vector<unsigned char> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return fail("cannot read " + path);
    if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        return fail("cannot read " + path + ": not a WAV file");

    int channels = 0, rate = 0, subtype = 0;
    const unsigned char* data = nullptr;
    std::uint64_t data_size = 0;
    // Walks the chunks after the 12-byte RIFF header: a 4-byte name, a 4-byte length, then the
    // body. Unknown chunks are stepped over, and "fmt " and "data" may come in either order
    // because decoding waits until the loop has ended. The position is 64-bit, so adding a 32-bit
    // length cannot wrap.
    for (std::uint64_t at = 12; at + 8 <= size;) {
        const std::uint64_t length = u32(&bytes[at + 4]);
        const unsigned char* body = &bytes[at + 8];
        // A length that runs past the end of the file is cut to the bytes present, so a truncated
        // recording still yields the samples it has.
        const std::uint64_t available = std::min<std::uint64_t>(length, size - at - 8);
        if (!std::memcmp(&bytes[at], "fmt ", 4) && available >= 16) {
            int tag = u16(body), bits = u16(body + 14);
            // The sub-format identifier starts at byte 24 and its first two bytes hold the plain
            // format tag, hence the need for 26 bytes.
            if (tag == 0xFFFE && available >= 26) tag = u16(body + 24);  // the extensible form's sub-format
            channels = u16(body + 2);
            // The cap keeps the conversion to int positive; a raw value of 2^31 or more would not
            // fit.
            rate = int(std::min<std::uint32_t>(u32(body + 4), 1u << 24));
            if (tag == 3 && bits == 32) subtype = kFloat;
            // Other bit depths, such as 8, leave the subtype 0 and are refused after the loop.
            if (tag == 1) subtype = bits == 16 ? kPcm16 : bits == 24 ? kPcm24 : bits == 32 ? kPcm32 : 0;
        } else if (!std::memcmp(&bytes[at], "data", 4)) {
            data = body;
            data_size = available;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position on by 8 + 5 + 1 =
        // 14.
        at += 8 + length + (length & 1);
    }
    if (!subtype || !data) return fail("cannot read " + path + ": unsupported WAV form");
    if (channels < 1 || rate < 1) return fail(path + " has no audio");

    const int width = bytes_per_sample(subtype);
    // The division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames.
    const std::size_t frames = std::size_t(data_size / std::uint64_t(width * channels));
    AudioData audio;
    audio.rate = rate;
    audio.format = kWav | subtype;
    audio.channels.assign(std::size_t(channels), std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const unsigned char* p = data + (i * std::size_t(channels) + std::size_t(c)) * std::size_t(width);
            float v = 0;
            switch (subtype) {
                case kFloat: { std::uint32_t b = u32(p); std::memcpy(&v, &b, 4); break; }
                // Dividing by 2^15 maps -32768 to exactly -1 and 32767 to just below 1.
                case kPcm16: v = float(std::int16_t(u16(p))) / 32768.0f; break;
                // The three bytes go to the top of a 32-bit word so that their sign bit becomes
                // its sign bit; shifting back by 8 then extends it. FF FF FF becomes 0xFFFFFF00,
                // or -256, and ends as -1.
                case kPcm24: v = float(std::int32_t(std::uint32_t(p[0] << 8 | p[1] << 16 | std::uint32_t(p[2]) << 24)) >> 8) / 8388608.0f; break;
                case kPcm32: v = float(double(std::int32_t(u32(p))) / 2147483648.0); break;
            }
            audio.channels[std::size_t(c)][i] = v;
        }
    return audio;
}

host::Status write_audio_file(const std::string& path, const AudioData& audio) {
    const int format = audio.format ? audio.format : float_wav_format();
    const int subtype = format & 0xFFFF, width = bytes_per_sample(subtype);
    const std::size_t channels = audio.channels.size(), frames = frame_count(audio);
    // The channel count has to fit the header's 16-bit field.
    if ((format & 0xFFFF0000) != kWav || !width || channels < 1 || channels > 65535)
        return fail("cannot write " + path + " in the input's format");
    const std::uint64_t data_size = std::uint64_t(frames) * channels * std::uint64_t(width);
    if (data_size + 44 > kLargestFile - 1) return fail("cannot write " + path + ": too long for a WAV file");

    std::string out;
    out.reserve(std::size_t(44 + data_size));
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so the 44-byte header counts as 36.
    put32(out, std::uint32_t(36 + data_size));
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, subtype == kFloat ? 3 : 1);
    put16(out, std::uint16_t(channels));
    put32(out, std::uint32_t(audio.rate));
    // Bytes per second: 48000 Hz in 16-bit stereo gives 192000.
    put32(out, std::uint32_t(audio.rate * double(channels) * width));
    put16(out, std::uint16_t(channels * std::size_t(width)));
    put16(out, std::uint16_t(8 * width));
    out += "data";
    put32(out, std::uint32_t(data_size));
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < channels; ++c) {
            const float v = audio.channels[c][i];
            if (subtype == kFloat) {
                std::uint32_t b;
                std::memcpy(&b, &v, 4);
                put32(out, b);
                continue;
            }
            // Integer samples are clipped rather than wrapped.
            const double scale = subtype == kPcm16 ? 32768.0 : subtype == kPcm24 ? 8388608.0 : 2147483648.0;
            // NaN is turned into silence first, since clamping would let it through. The upper
            // limit is scale - 1 because full scale itself does not fit: at 16 bits 1.0 would be
            // 32768 and is written as 32767, while -1.0 gives -32768.
            const double x = std::isnan(v) ? 0.0 : std::clamp(double(v) * scale, -scale, scale - 1);
            // Going through unsigned keeps the two's complement bits, so the loop can emit the low
            // bytes for any width: -1 at 16 bits is FF FF.
            const auto s = std::uint32_t(std::int32_t(std::lrint(x)));
            for (int k = 0; k < width; ++k) out.push_back(char(s >> (8 * k)));
        }
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    // The flush is tested as well, because buffered bytes may fail to reach the disk only then.
    if (!file || !file.write(out.data(), std::streamsize(out.size())) || !file.flush())
        return fail("cannot write " + path);
    return host::done();
}

}  // namespace qor::render
