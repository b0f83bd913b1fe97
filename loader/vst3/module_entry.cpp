// The module's exports: the VST3 factory (one class per CLAP plug-in the proxy lists) and the
// module entry points (ModuleEntry / ModuleExit on Linux, InitDll / ExitDll on Windows).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "framework/boundary.h"
#include "framework/vst3/base.h"
#include "loader/vst3/library.h"
#include "loader/vst3/plugin.h"
#include "loader/vst3/utf16.h"

namespace qor::bridge {
namespace {

using namespace vst3;

constexpr const char* kCategory = "Audio Module Class";
constexpr const char* kSdkVersion = "VST 3.8.0";

// A null text becomes the empty string, and a text too long for the field is cut at capacity - 1
// characters and still terminated.
void copy_text(char* out, size_t capacity, const char* text) { std::snprintf(out, capacity, "%s", text ? text : ""); }

// A class id for a plug-in without a VST3 identity of its own: 16 bytes from its CLAP id.
void derived_class_id(const char* id, char* out) {
    // The same CLAP id has to give the same 16 bytes on each run, since hosts store class ids in
    // their projects; a change to this arithmetic would orphan saved instances. Both sums wrap as
    // unsigned 64-bit values, and the cast to unsigned char keeps bytes above 127 independent of
    // whether char is signed.
    uint64_t a = 1469598103934665603ull, b = 1099511628211ull;
    for (const char* c = id; *c; ++c) {
        a = (a ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
        b = (b + static_cast<unsigned char>(*c)) * 6364136223846793005ull + 1442695040888963407ull;
    }
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

// `index` counts the presented plug-ins, while the info factory wants the plug-in factory's own
// index, so it goes through plugin_index. The result may be null even when the factory exists.
const clap_plugin_info_as_vst3_t* vst3_info_of(const Library& lib, size_t index) {
    if (!lib.vst3_info || !lib.vst3_info->get_vst3_info) return nullptr;
    return lib.vst3_info->get_vst3_info(lib.vst3_info, lib.plugin_index[index]);
}

// Only the class id is copied. The texts are borrowed from the descriptor, the info records or
// literals, so a ClassFacts is for immediate use.
struct ClassFacts {
    char cid[16];
    const char* name;
    const char* vendor;
    const char* version;
    const char* sub_categories;
};

// Needs index < lib.plugins.size(), which the callers check. The name falls back to the CLAP id,
// which the library has already found to be non-null.
ClassFacts facts_of(const Library& lib, size_t index) {
    const clap_plugin_descriptor_t& d = *lib.plugins[index];
    const clap_plugin_info_as_vst3_t* info = vst3_info_of(lib, index);
    ClassFacts f{};
    if (info && info->component_id) {
        std::memcpy(f.cid, *info->component_id, 16);
    } else {
        derived_class_id(d.id, f.cid);
    }
    f.name = d.name ? d.name : d.id;
    // The vendor is taken from the plug-in's own VST3 info, then from the factory-wide record,
    // then from the CLAP descriptor, and is empty when none of them has one.
    f.vendor = info && info->vendor ? info->vendor
               : lib.vst3_info && lib.vst3_info->vendor ? lib.vst3_info->vendor
               : d.vendor ? d.vendor : "";
    f.version = d.version ? d.version : "";
    f.sub_categories = info && info->features ? info->features : "Fx";
    return f;
}

// Holds no data of its own: class indexes are positions in the library's plugins vector, and the
// three class-info calls go through facts_of, so they report the same id and name for an index.
class Factory final : public IPluginFactory3 {
public:
    tresult queryInterface(const TUID iid, void** obj) noexcept override {
        if (!obj) return kInvalidArgument;
        if (same_uid(iid, FUnknown::iid) || same_uid(iid, IPluginFactory::iid) || same_uid(iid, IPluginFactory2::iid) ||
            same_uid(iid, IPluginFactory3::iid)) {
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // One factory per process, never freed.
    uint32 addRef() noexcept override { return 1; }
    uint32 release() noexcept override { return 1; }

    tresult getFactoryInfo(PFactoryInfo* info) noexcept override {
        if (!info) return kInvalidArgument;
        const Library& lib = library();
        *info = {};
        const clap_plugin_factory_as_vst3_t* v = lib.vst3_info;
        const clap_plugin_descriptor_t* first = lib.plugins.empty() ? nullptr : lib.plugins[0];
        // Without a factory-wide record the first plug-in speaks for the whole module; copy_text
        // covers null fields in either.
        copy_text(info->vendor, sizeof info->vendor, v && v->vendor ? v->vendor : first ? first->vendor : "");
        copy_text(info->url, sizeof info->url, v && v->vendor_url ? v->vendor_url : first ? first->url : "");
        copy_text(info->email, sizeof info->email, v && v->email_contact ? v->email_contact : "");
        info->flags = PFactoryInfo::kUnicode;
        return kResultOk;
    }

    int32 countClasses() noexcept override { return int32(library().plugins.size()); }

    tresult getClassInfo(int32 index, PClassInfo* info) noexcept override {
        const Library& lib = library();
        if (!info || index < 0 || size_t(index) >= lib.plugins.size()) return kInvalidArgument;
        const ClassFacts f = facts_of(lib, size_t(index));
        *info = {};
        std::memcpy(info->cid, f.cid, 16);
        info->cardinality = PClassInfo::kManyInstances;
        copy_text(info->category, sizeof info->category, kCategory);
        copy_text(info->name, sizeof info->name, f.name);
        return kResultOk;
    }

    tresult getClassInfo2(int32 index, PClassInfo2* info) noexcept override {
        const Library& lib = library();
        if (!info || index < 0 || size_t(index) >= lib.plugins.size()) return kInvalidArgument;
        const ClassFacts f = facts_of(lib, size_t(index));
        *info = {};
        std::memcpy(info->cid, f.cid, 16);
        info->cardinality = PClassInfo::kManyInstances;
        copy_text(info->category, sizeof info->category, kCategory);
        copy_text(info->name, sizeof info->name, f.name);
        info->classFlags = 0;
        copy_text(info->subCategories, sizeof info->subCategories, f.sub_categories);
        copy_text(info->vendor, sizeof info->vendor, f.vendor);
        copy_text(info->version, sizeof info->version, f.version);
        copy_text(info->sdkVersion, sizeof info->sdkVersion, kSdkVersion);
        return kResultOk;
    }

    tresult getClassInfoUnicode(int32 index, PClassInfoW* info) noexcept override {
        const Library& lib = library();
        if (!info || index < 0 || size_t(index) >= lib.plugins.size()) return kInvalidArgument;
        const ClassFacts f = facts_of(lib, size_t(index));
        *info = {};
        std::memcpy(info->cid, f.cid, 16);
        info->cardinality = PClassInfo::kManyInstances;
        // Category and subcategories are 8-bit text in this structure too; only name, vendor,
        // version and SDK version are converted.
        copy_text(info->category, sizeof info->category, kCategory);
        to_utf16(f.name, info->name, PClassInfo::kNameSize);
        info->classFlags = 0;
        copy_text(info->subCategories, sizeof info->subCategories, f.sub_categories);
        to_utf16(f.vendor, info->vendor, PClassInfoW::kVendorSize);
        to_utf16(f.version, info->version, PClassInfoW::kVersionSize);
        to_utf16(kSdkVersion, info->sdkVersion, PClassInfoW::kVersionSize);
        return kResultOk;
    }

    tresult createInstance(FIDString cid, FIDString iid, void** obj) noexcept override {
    // Creating the plug-in object allocates, and an exception leaving this noexcept method would
    // end the process, so the body runs inside the guard.
    return allocation_guard(tresult(kOutOfMemory), [&]() -> tresult {
            if (!obj) return kInvalidArgument;
            *obj = nullptr;
            if (!cid || !iid) return kInvalidArgument;
            const Library& lib = library();
            for (size_t i = 0; i < lib.plugins.size(); ++i) {
                // The ids are worked out again by facts_of, so they equal the ones the host was
                // given. With duplicate ids the first plug-in wins.
                if (!same_uid(cid, facts_of(lib, i).cid)) continue;
                // plugin_factory cannot be null here: the library fills plugins only after it has
                // checked the factory.
                FUnknown* object = create_plugin_object(*lib.plugin_factory, *lib.plugins[i]);
                if (!object) return kResultFalse;
                // The object starts with one reference. A successful query makes it 2 and the
                // release below leaves the host's 1; a refused interface lets the release reach 0
                // and delete the object.
                const tresult r = object->queryInterface(iid, obj);
                object->release();
                return r == kResultOk ? kResultOk : kNoInterface;
            }
            return kInvalidArgument;
    });
}

    tresult setHostContext(FUnknown*) noexcept override { return kResultOk; }
};

Factory g_factory;
std::atomic<int> g_module_entries{0};

}  // namespace
}  // namespace qor::bridge

namespace qor::bridge {
namespace {

// Nested entry/exit pairs are counted; only the outermost pair matters, and the library
// object itself lives until the process ends (or the module is unloaded).
bool enter_module() {
    g_module_entries.fetch_add(1);
    return true;
}

// False for an exit without its entry.
bool exit_module() {
    int n = g_module_entries.load();
    // A failed exchange reloads n, so two exits cannot both use the last entry: with a count of 1,
    // one swaps 1 for 0 and returns true, the other then reads 0 and returns false.
    while (n > 0 && !g_module_entries.compare_exchange_weak(n, n - 1)) {
    }
    // n still holds the count from before the decrement.
    return n > 0;
}

}  // namespace
}  // namespace qor::bridge

#if defined(_WIN32)
QOR_VST3_EXPORT bool InitDll() noexcept { return qor::bridge::enter_module(); }
QOR_VST3_EXPORT bool ExitDll() noexcept { return qor::bridge::exit_module(); }
#else
QOR_VST3_EXPORT bool ModuleEntry(void*) noexcept { return qor::bridge::enter_module(); }
QOR_VST3_EXPORT bool ModuleExit() noexcept { return qor::bridge::exit_module(); }
#endif

// The first call builds the library and so loads the plug-in build. A host gets null, not an empty
// factory, when init failed or there is no plug-in to present. Otherwise it gets the same static
// object each time.
QOR_VST3_EXPORT qor::vst3::IPluginFactory* QOR_VST3_API GetPluginFactory() noexcept {
    const qor::bridge::Library& lib = qor::bridge::library();
    if (!lib.initialised || !lib.plugin_factory || lib.plugins.empty()) return nullptr;
    return &qor::bridge::g_factory;
}
