// libFuzzer target for the preset reader: any bytes must give a preset or a message, never a
// crash, a leak or undefined behaviour; and a preset that reads must write a text that reads
// back to the same text again (floats included).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin/preset_file.h"

namespace {

// The plug-in's CLAP id (plugin/descriptor.h, which this build leaves out); the corpus files carry it.
constexpr std::string_view kPluginId = "com.qor-plugin.zel-mor";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qor::zelmor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qor::Result<Preset> reading = read_preset_text(text, kPluginId);
    if (!reading) {
        if (reading.error().empty()) std::abort();
        return 0;
    }
    const std::string written = preset_file_text(*reading);
    qor::Result<Preset> again = read_preset_text(written, kPluginId);
    if (!again || preset_file_text(*again) != written) std::abort();
    return 0;
}
