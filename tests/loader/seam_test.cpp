// The bridge's seam to the proxy entry, with a fixture entry in a module of its own: what the
// first GetPluginFactory asks in which order, which plug-ins it keeps, that deinit comes
// exactly once when the process ends, also when init failed, and how an editor view hands the
// host's window to the plug-in. Each case runs in a child process, since the module's library
// object lives once per process.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/vst3/controller.h"
#include "framework/vst3/view.h"

namespace {

using namespace qor::vst3;

// This system's window: the VST3 platform type, another system's, and the "clap.gui" API.
#if defined(_WIN32)
constexpr const char* kOwnPlatformType = kPlatformTypeHWND;
constexpr const char* kOtherPlatformType = kPlatformTypeX11EmbedWindowID;
constexpr const char* kOwnWindowApi = "win32";
#else
constexpr const char* kOwnPlatformType = kPlatformTypeX11EmbedWindowID;
constexpr const char* kOtherPlatformType = kPlatformTypeHWND;
constexpr const char* kOwnWindowApi = "x11";
#endif

// The plug-in's editor through a view: the platform types it takes, and the host's window as
// it reaches the plug-in's set_parent.
void open_view(IPluginFactory* factory, const PClassInfo& info, FILE* out) {
    void* obj = nullptr;
    if (factory->createInstance(info.cid, IEditController::iid.bytes, &obj) != kResultOk || !obj) {
        std::fprintf(out, "no controller\n");
        return;
    }
    auto* controller = static_cast<IEditController*>(obj);
    IPlugView* view = controller->createView(kViewTypeEditor);
    if (!view) {
        std::fprintf(out, "no view\n");
    } else {
        std::fprintf(out, "view takes own %d other %d\n", int(view->isPlatformTypeSupported(kOwnPlatformType) == kResultTrue),
                     int(view->isPlatformTypeSupported(kOtherPlatformType) == kResultTrue));
        std::fprintf(out, "attached other %d\n",
                     int(view->attached(reinterpret_cast<void*>(uintptr_t(0x5a17)), kOtherPlatformType) == kResultOk));
        std::fflush(out);
        const bool attached = view->attached(reinterpret_cast<void*>(uintptr_t(0x5a17)), kOwnPlatformType) == kResultOk;
        std::fprintf(out, "attached own %d\n", int(attached));
        std::fflush(out);
        view->removed();
        view->release();
    }
    std::fflush(out);
    controller->release();
}

#if defined(_WIN32)
using EntryProc = InitDllProc;
using ExitProc = ExitDllProc;
constexpr const char* kEntryName = "InitDll";
constexpr const char* kExitName = "ExitDll";
#else
using EntryProc = ModuleEntryProc;
using ExitProc = ModuleExitProc;
constexpr const char* kEntryName = "ModuleEntry";
constexpr const char* kExitName = "ModuleExit";
#endif

// The child's part: nested entry and exit pairs around two GetPluginFactory calls, written to
// `out`; the library object goes with the process.
[[noreturn]] void child(void* module, EntryProc entry, ExitProc exit_proc, GetPluginFactoryProc get, FILE* out) {
    if (!module || !out || !entry || !exit_proc || !get) std::_Exit(3);
#if defined(_WIN32)
    const bool first = entry();
    const bool second = entry();
#else
    const bool first = entry(module);
    const bool second = entry(module);
#endif
    std::fprintf(out, "entry %d %d\n", int(first), int(second));
    std::fflush(out);
    IPluginFactory* factory = get();
    IPluginFactory* again = get();
    if (!factory) {
        std::fprintf(out, "no factory%s\n", again ? ", then one" : "");
    } else {
        std::fprintf(out, "classes %d, same factory %d\n", factory->countClasses(), int(factory == again));
        PClassInfo info{};
        if (factory->getClassInfo(0, &info) == kResultOk) std::fprintf(out, "class %s\n", info.name);
        void* obj = nullptr;
        std::fprintf(out, "create %d\n", int(factory->createInstance(info.cid, FUnknown::iid.bytes, &obj)));
        std::fflush(out);
        if (obj) static_cast<FUnknown*>(obj)->release();
        const char* mode = std::getenv("QOR_TEST_PROXY");
        if (mode && std::strcmp(mode, "gui") == 0) open_view(factory, info, out);
    }
    const bool inner = exit_proc();
    const bool outer = exit_proc();
    const bool unpaired = exit_proc();
    std::fprintf(out, "exit %d %d %d\n", int(inner), int(outer), int(unpaired));
    std::fclose(out);
    std::exit(0);
}

std::string read_and_remove(const std::string& log) {
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    f.close();
    std::remove(log.c_str());
    return text.str();
}

#if defined(_WIN32)

std::wstring wide(const std::string& s) {
    std::wstring out(s.size() + 1, L'\0');
    out.resize(MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), out.data(), int(out.size())));
    return out;
}

std::string utf8(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

// The test program runs itself with the module and the log in its environment: the child is
// the part of main below, before GoogleTest starts.
std::string run_child(const char* mode, const std::string& module = QOR_PROXY_FIXTURE) {
    const std::string log = utf8(std::filesystem::temp_directory_path()) + "proxy-" + mode + "-" +
                            std::to_string(GetCurrentProcessId()) + ".log";
    std::remove(log.c_str());
    SetEnvironmentVariableW(L"QOR_TEST_PROXY", wide(mode).c_str());
    SetEnvironmentVariableW(L"QOR_TEST_GUI_API", wide(kOwnWindowApi).c_str());
    SetEnvironmentVariableW(L"QOR_TEST_PROXY_LOG", wide(log).c_str());
    SetEnvironmentVariableW(L"QOR_TEST_SEAM_MODULE", wide(module).c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const bool started =
        CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(L"QOR_TEST_SEAM_MODULE", nullptr);
    EXPECT_TRUE(started) << mode;
    if (!started) return {};
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(code, 0u) << mode;
    return read_and_remove(log);
}

// Runs before GoogleTest's own main when this process is a child.
const bool g_child = [] {
    wchar_t module[32768];
    if (!GetEnvironmentVariableW(L"QOR_TEST_SEAM_MODULE", module, 32768)) return false;
    wchar_t log[32768];
    if (!GetEnvironmentVariableW(L"QOR_TEST_PROXY_LOG", log, 32768)) std::_Exit(3);
    FILE* out = _wfopen(log, L"a");
    HMODULE m = LoadLibraryW(module);
    auto symbol = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
    child(m, reinterpret_cast<EntryProc>(symbol(kEntryName)), reinterpret_cast<ExitProc>(symbol(kExitName)),
          reinterpret_cast<GetPluginFactoryProc>(symbol("GetPluginFactory")), out);
}();

#else

std::string run_child(const char* mode) {
    const std::string log = testing::TempDir() + "/proxy-" + mode + "-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QOR_TEST_PROXY", mode, 1);
        setenv("QOR_TEST_GUI_API", kOwnWindowApi, 1);
        setenv("QOR_TEST_PROXY_LOG", log.c_str(), 1);
        FILE* out = std::fopen(log.c_str(), "a");
        void* module = dlopen(QOR_PROXY_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        child(module, reinterpret_cast<EntryProc>(dlsym(module, kEntryName)),
              reinterpret_cast<ExitProc>(dlsym(module, kExitName)),
              reinterpret_cast<GetPluginFactoryProc>(dlsym(module, "GetPluginFactory")), out);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
    return read_and_remove(log);
}

#endif

// The path the module finds for itself, as the system writes it.
std::string module_path_as_loaded(const std::string& path) {
#if defined(_WIN32)
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(wide(path).c_str(), 32768, full, nullptr);
    return utf8(std::filesystem::path(std::wstring(full, n)));
#else
    return path;
#endif
}

TEST(Vst3Seam, FactoriesInOrderPluginsOfMajorVersionOneAndDeinitOnceAtExit) {
    const std::string path = module_path_as_loaded(QOR_PROXY_FIXTURE);
    struct Case {
        const char* mode;
        std::string log;
    };
    const std::string asks =
        "get clap.plugin-factory\n"
        "get clap.plugin-factory-info-as-vst3/1\n"
        "get clap.plugin-factory-info-as-vst3/0\n"
        "get clap.plugin-factory-info-as-auv2.draft0\n"
        "get clap.plugin-factory-info-as-auv2-legacy/0\n"
        "get clap.plugin-factory-info-as-aax/1\n"
        "get org.ara-audio.ara.factory/2\n"
        "get clap.preset-discovery-factory/2\n"
        "get clap.preset-discovery-factory/draft-2\n";
    const Case cases[] = {
        {"ok", "entry 1 1\ninit " + path + "\n" + asks +
                   "classes 1, same factory 1\nclass New\ncreate 1\nexit 1 1 0\ndeinit\n"},
        // The view takes this system's window only and hands it to set_parent as this system's
        // window API, with the very handle the host gave.
        {"gui", "entry 1 1\ninit " + path + "\n" + asks + "classes 1, same factory 1\nclass New\ncreate 0\n" +
                    "view takes own 1 other 0\nattached other 0\n" + "gui create " + kOwnWindowApi + "\n" +
                    "gui set_parent " + kOwnWindowApi + " 5a17\nattached own 1\ngui destroy\nexit 1 1 0\ndeinit\n"},
        {"fail", "entry 1 1\ninit " + path + "\nno factory\nexit 1 1 0\ndeinit\n"},
        {"v0", "entry 1 1\nno factory\nexit 1 1 0\ndeinit\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_child(c.mode), c.log) << c.mode;
}

}  // namespace

#if defined(_WIN32)
// The module's own path through a buffer that grows: a copy of the module deep in a folder
// whose name is long and not ASCII reaches proxy init whole, as UTF-8.
TEST(Vst3Seam, ALongPathOutsideAsciiReachesInitWhole) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / (L"qor-seam-\u017e\u013e\u010d-" +
                                                       std::to_wstring(GetCurrentProcessId()));
    fs::path folder = root;
    for (int i = 0; i < 4; ++i) folder /= std::wstring(40, wchar_t(L'a' + i));
    fs::create_directories(folder);
    const fs::path copy = folder / L"ZEL-MOR \u00e9t\u00e9.vst3";
    fs::copy_file(QOR_PROXY_FIXTURE, copy, fs::copy_options::overwrite_existing);
    const std::string expected = utf8(copy);
    ASSERT_GT(copy.native().size(), 150u);  // longer than the first buffer, within MAX_PATH
    ASSERT_LT(copy.native().size(), size_t(MAX_PATH));
    const std::string log = run_child("fail", expected);
    EXPECT_EQ(log.substr(0, log.find("no factory")), "entry 1 1\ninit " + expected + "\n");
    std::error_code ec;
    fs::remove_all(root, ec);
}
#endif
