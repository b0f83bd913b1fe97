/*
 * Holds the constant tables that describe the plug-in to hosts and to the shell. The definition
 * ties descriptor, parameters, ports and remote page together for the shell, while the VST3
 * factory info is a separate path that leads through get_vst3_info to the component id. The tables
 * point at one another and have static storage, so the references handed out stay valid while the
 * module is loaded.
 */
#include "plugin/descriptor.h"

#include "plugin/parameters.h"

namespace qor::zelmor {

const char* const kVersion = QOR_VERSION;

namespace {

// CLAP reads this list up to the null pointer, which must stay last.
const char* const kFeatures[] = {"audio-effect", "stereo", "gate", nullptr};

const clap_plugin_descriptor_t kDescriptor = {
    CLAP_VERSION_INIT, kPluginId, "ZEL-MOR", kVendor, kWebAddress, "", "", kVersion,
    "Carbon mic preamp + opto gate", kFeatures,
};

const AudioPortSpec kInputs[] = {{"Input", 2, true}, {"Sidechain", 2, false}};
const AudioPortSpec kOutputs[] = {{"Output", 2, true}};

const RemotePageSpec kRemotePages[] = {
    {"ZEL-MOR", "Main", {"input", "thresh", "output", "mix", "step", "micgain", "trim", "caps"}},
};

const PluginDefinition kDefinition = {
    &kDescriptor, kVersion, parameter_specs(), kInputs, kOutputs, "Stereo with sidechain", kRemotePages,
};

// "QORPluginZEL-MOR" in the in-memory byte order of a GUID: the first four bytes reversed,
// the next two pairs swapped, the last eight as they are.
const clap_vst3_component_id kComponentId = {'P', 'R', 'O', 'Q', 'u', 'l', 'i', 'g',
                                             'n', 'Z', 'E', 'L', '-', 'M', 'O', 'R'};

const clap_plugin_info_as_vst3_t kVst3Info = {kVendor, &kComponentId, "Fx|Dynamics"};

// Index 0 alone has an entry, in step with the single descriptor the CLAP factory offers.
const clap_plugin_info_as_vst3_t* CLAP_ABI get_vst3_info(const clap_plugin_factory_as_vst3_t*, uint32_t index) noexcept {
    return index == 0 ? &kVst3Info : nullptr;
}

const clap_plugin_factory_as_vst3_t kVst3Factory = {kVendor, kWebAddress, kContactAddress, get_vst3_info};

}  // namespace

const clap_plugin_descriptor_t& descriptor() { return kDescriptor; }
const PluginDefinition& definition() { return kDefinition; }
const clap_plugin_factory_as_vst3_t& vst3_factory_info() { return kVst3Factory; }

}  // namespace qor::zelmor
