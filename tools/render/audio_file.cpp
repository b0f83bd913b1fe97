/*
 * Moves whole audio files between disk and memory through libsndfile. The library works on
 * interleaved frames while AudioData keeps one vector per channel, so both directions pass through
 * a temporary interleaved buffer. The format code found on reading stays with the samples, which
 * lets a later write produce the same kind of file. Failures return a result with the library's
 * text, and the handle closes itself on those paths too.
 */
#include "tools/render/audio_file.h"

#include <sndfile.h>

namespace qor::render {

namespace {

using host::fail;

struct SoundFile {  // closes on every way out
    SNDFILE* file = nullptr;
    ~SoundFile() {
        if (file) sf_close(file);
    }
};

}  // namespace

int float_wav_format() { return SF_FORMAT_WAV | SF_FORMAT_FLOAT; }

std::size_t frame_count(const AudioData& audio) { return audio.channels.empty() ? 0 : audio.channels[0].size(); }

host::Result<AudioData> read_audio_file(const std::string& path) {
    SF_INFO info{};
    SoundFile sound{sf_open(path.c_str(), SFM_READ, &info)};
    // A failed open leaves no handle, so the error text is asked for with null.
    if (!sound.file) return fail("cannot read " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1) return fail(path + " has no audio");

    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * info.channels);
    sf_count_t frames = sf_readf_float(sound.file, interleaved.data(), info.frames);
    if (frames < 0) return fail("cannot read " + path + ": " + sf_strerror(sound.file));

    AudioData audio;
    audio.rate = info.samplerate;
    audio.format = info.format;
    // Sized by the frames really decoded, which can be fewer than the header announced.
    audio.channels.assign(info.channels, std::vector<float>(static_cast<std::size_t>(frames)));
    // Frame i of channel c sits at i * channels + c: in stereo, frame 3 of the second channel is
    // element 7.
    for (sf_count_t i = 0; i < frames; ++i)
        for (int c = 0; c < info.channels; ++c) audio.channels[c][i] = interleaved[i * info.channels + c];
    return audio;
}

host::Status write_audio_file(const std::string& path, const AudioData& audio) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(audio.rate);
    info.channels = static_cast<int>(audio.channels.size());
    // A format of 0 means none was set, as for audio that did not come from a file.
    info.format = audio.format ? audio.format : float_wav_format();
    if (info.channels < 1 || !sf_format_check(&info)) return fail("cannot write " + path + " in the input's format");

    SoundFile sound{sf_open(path.c_str(), SFM_WRITE, &info)};
    if (!sound.file) return fail("cannot write " + path + ": " + sf_strerror(nullptr));
    sf_command(sound.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    std::size_t frames = frame_count(audio);
    std::vector<float> interleaved(frames * info.channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < info.channels; ++c) interleaved[i * info.channels + c] = audio.channels[c][i];
    if (sf_writef_float(sound.file, interleaved.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
        return fail("cannot write " + path + ": " + sf_strerror(sound.file));
    return host::done();
}

}  // namespace qor::render
