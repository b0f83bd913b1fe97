// Our own declarations of the VST3 binary interface (the parts this project uses): the basic
// types, result codes, interface ids, FUnknown, IPluginBase, IBStream and the plug-in factory.
// Method order, struct layouts and interface ids follow the published standard exactly. On
// Linux the standard lays an interface id out as four big-endian 32-bit words; on Windows in
// the byte order of a COM GUID (first word little-endian, the next two 16-bit halves each
// little-endian, the last eight bytes as written), its result codes are COM's HRESULTs and
// its methods use the system's __stdcall convention (on 64-bit Windows the one convention
// there is, so implementations need not repeat it).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(_WIN32)
#define QOR_VST3_API __stdcall
#define QOR_VST3_EXPORT extern "C" __declspec(dllexport)
#else
#define QOR_VST3_API
#define QOR_VST3_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace qor::vst3 {

using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;
using char8 = char;
using char16 = char16_t;
using TBool = uint8_t;
using tresult = int32_t;
using FIDString = const char8*;
using TUID = char[16];

#if defined(_WIN32)
// Result codes as the standard defines them on Windows: COM's HRESULTs.
enum : tresult {
    kNoInterface = static_cast<tresult>(0x80004002u),      // E_NOINTERFACE
    kResultOk = 0,                                        // S_OK
    kResultTrue = kResultOk,
    kResultFalse = 1,                                     // S_FALSE
    kInvalidArgument = static_cast<tresult>(0x80070057u),  // E_INVALIDARG
    kNotImplemented = static_cast<tresult>(0x80004001u),   // E_NOTIMPL
    kInternalError = static_cast<tresult>(0x80004005u),    // E_FAIL
    kNotInitialized = static_cast<tresult>(0x8000FFFFu),   // E_UNEXPECTED
    kOutOfMemory = static_cast<tresult>(0x8007000Eu),      // E_OUTOFMEMORY
};
#else
// Result codes as the standard defines them outside Windows.
enum : tresult {
    kNoInterface = -1,
    kResultOk = 0,
    kResultTrue = kResultOk,
    kResultFalse = 1,
    kInvalidArgument = 2,
    kNotImplemented = 3,
    kInternalError = 4,
    kNotInitialized = 5,
    kOutOfMemory = 6,
};
#endif

// An interface or class id.
struct Uid {
    char bytes[16];
};

// An id from the four 32-bit words the standard writes it as.
constexpr Uid make_uid(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
    const uint32_t words[4] = {w1, w2, w3, w4};
    Uid u{};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b) u.bytes[w * 4 + b] = char((words[w] >> (24 - 8 * b)) & 0xff);
#if defined(_WIN32)
    // COM GUID order: Data1 (bytes 0-3), Data2 (4-5) and Data3 (6-7) little-endian.
    const Uid be = u;
    const int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    for (int i = 0; i < 8; ++i) u.bytes[i] = be.bytes[order[i]];
#endif
    return u;
}

inline bool same_uid(const char* a, const Uid& b) { return a && std::memcmp(a, b.bytes, 16) == 0; }
inline bool same_uid(const char* a, const char* b) { return a && b && std::memcmp(a, b, 16) == 0; }

class FUnknown {
public:
    virtual tresult QOR_VST3_API queryInterface(const TUID iid, void** obj) = 0;
    virtual uint32 QOR_VST3_API addRef() = 0;
    virtual uint32 QOR_VST3_API release() = 0;
    static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
};

class IPluginBase : public FUnknown {
public:
    virtual tresult QOR_VST3_API initialize(FUnknown* context) = 0;
    virtual tresult QOR_VST3_API terminate() = 0;
    static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
};

enum : int32 { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };

class IBStream : public FUnknown {
public:
    virtual tresult QOR_VST3_API read(void* buffer, int32 num_bytes, int32* num_bytes_read) = 0;
    virtual tresult QOR_VST3_API write(void* buffer, int32 num_bytes, int32* num_bytes_written) = 0;
    virtual tresult QOR_VST3_API seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult QOR_VST3_API tell(int64* pos) = 0;
    static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
};

// ---- Factory ------------------------------------------------------------------------------

struct PFactoryInfo {
    enum FactoryFlags : int32 {
        kNoFlags = 0,
        kClassesDiscardable = 1 << 0,
        kLicenseCheck = 1 << 1,
        kComponentNonDiscardable = 1 << 3,
        kUnicode = 1 << 4,
    };
    enum { kURLSize = 256, kEmailSize = 128, kNameSize = 64 };
    char8 vendor[kNameSize];
    char8 url[kURLSize];
    char8 email[kEmailSize];
    int32 flags;
};

struct PClassInfo {
    enum { kManyInstances = 0x7FFFFFFF };
    enum { kCategorySize = 32, kNameSize = 64 };
    TUID cid;
    int32 cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
};

struct PClassInfo2 {
    enum { kVendorSize = 64, kVersionSize = 64, kSubCategoriesSize = 128 };
    TUID cid;
    int32 cardinality;
    char8 category[PClassInfo::kCategorySize];
    char8 name[PClassInfo::kNameSize];
    uint32 classFlags;
    char8 subCategories[kSubCategoriesSize];
    char8 vendor[kVendorSize];
    char8 version[kVersionSize];
    char8 sdkVersion[kVersionSize];
};

struct PClassInfoW {
    enum { kVendorSize = 64, kVersionSize = 64, kSubCategoriesSize = 128 };
    TUID cid;
    int32 cardinality;
    char8 category[PClassInfo::kCategorySize];
    char16 name[PClassInfo::kNameSize];
    uint32 classFlags;
    char8 subCategories[kSubCategoriesSize];
    char16 vendor[kVendorSize];
    char16 version[kVersionSize];
    char16 sdkVersion[kVersionSize];
};

class IPluginFactory : public FUnknown {
public:
    virtual tresult QOR_VST3_API getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 QOR_VST3_API countClasses() = 0;
    virtual tresult QOR_VST3_API getClassInfo(int32 index, PClassInfo* info) = 0;
    virtual tresult QOR_VST3_API createInstance(FIDString cid, FIDString iid, void** obj) = 0;
    static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
};

class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult QOR_VST3_API getClassInfo2(int32 index, PClassInfo2* info) = 0;
    static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    virtual tresult QOR_VST3_API getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult QOR_VST3_API setHostContext(FUnknown* context) = 0;
    static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
};

// The module's exported entry points: GetPluginFactory everywhere, ModuleEntry and
// ModuleExit on Linux, InitDll and ExitDll on Windows.
using GetPluginFactoryProc = IPluginFactory*(QOR_VST3_API*)();
using ModuleEntryProc = bool (*)(void* shared_library_handle);
using ModuleExitProc = bool (*)();
using InitDllProc = bool (*)();
using ExitDllProc = bool (*)();

}  // namespace qor::vst3
