// The factory record through which a CLAP-to-VST3 bridge learns the VST3 identity of the
// plug-ins in a module (factory id "clap.plugin-factory-info-as-vst3/0"). The two record
// layouts are the bridge's published ones; every member may be null.
#pragma once

#include "framework/clap/core.h"

extern "C" {

static const char CLAP_PLUGIN_FACTORY_INFO_VST3[] = "clap.plugin-factory-info-as-vst3/0";

typedef uint8_t clap_vst3_component_id[16];

typedef struct clap_plugin_info_as_vst3 {
    const char* vendor;
    const clap_vst3_component_id* component_id;  // 16 bytes in the in-memory order of a GUID
    const char* features;                        // VST3 sub-categories, "|"-separated
} clap_plugin_info_as_vst3_t;

typedef struct clap_plugin_factory_as_vst3 {
    const char* vendor;
    const char* vendor_url;
    const char* email_contact;
    const clap_plugin_info_as_vst3_t*(CLAP_ABI* get_vst3_info)(const struct clap_plugin_factory_as_vst3* factory,
                                                                uint32_t index);
} clap_plugin_factory_as_vst3_t;

}  // extern "C"
