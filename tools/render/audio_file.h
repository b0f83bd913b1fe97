// Reading and writing audio files (libsndfile); samples as separate float channels.
#pragma once

#include <string>
#include <vector>

#include "tools/host/result.h"

namespace qor::render {

struct AudioData {
    std::vector<std::vector<float>> channels;  // equal lengths
    double rate = 0;
    int format = 0;  // libsndfile's format code (major type | sample type)
};

// The default format of written files: WAV with 32-bit float samples.
int float_wav_format();

std::size_t frame_count(const AudioData& audio);

host::Result<AudioData> read_audio_file(const std::string& path);

// Writes all channels; integer formats are clipped rather than wrapped.
host::Status write_audio_file(const std::string& path, const AudioData& audio);

}  // namespace qor::render
