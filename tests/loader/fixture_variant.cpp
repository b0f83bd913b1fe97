// A stand-in for one processor-level build of the plug-in: a CLAP entry that counts its calls.
// Built once per level (QOR_FIXTURE_LEVEL) and once without any clap_entry.
#include <cstring>
#include <string>

#include "framework/clap/core.h"
#include "tests/loader/fixture_variant.h"

namespace {

qor::test::FixtureVariant state{QOR_FIXTURE_LEVEL};
std::string last_path;

bool CLAP_ABI fixture_init(const char* path) {
    if (path && std::strcmp(path, qor::test::kRefusedPath) == 0) return false;
    ++state.inits;
    last_path = path ? path : "";
    state.last_path = last_path.c_str();
    return true;
}

void CLAP_ABI fixture_deinit() { ++state.deinits; }

const void* CLAP_ABI fixture_get_factory(const char* id) {
    return id && std::strcmp(id, qor::test::kFixtureFactoryId) == 0 ? &state : nullptr;
}

}  // namespace

#ifdef QOR_FIXTURE_WITHOUT_ENTRY
extern "C" CLAP_EXPORT const clap_plugin_entry_t not_the_entry = {CLAP_VERSION_INIT, fixture_init, fixture_deinit,
                                                                   fixture_get_factory};
#else
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {CLAP_VERSION_INIT, fixture_init, fixture_deinit,
                                                               fixture_get_factory};
#endif
