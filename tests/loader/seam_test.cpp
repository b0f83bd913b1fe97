// The bridge's seam to the proxy entry, with a fixture entry in a module of its own: what the
// first GetPluginFactory asks in which order, which plug-ins it keeps, and that deinit comes
// exactly once when the process ends, also when init failed. Each case runs in a child
// process, since the module's library object lives once per process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/vst3/base.h"

namespace {

using namespace qor::vst3;

std::string run_child(const char* mode) {
    const std::string log = testing::TempDir() + "/proxy-" + mode + "-" + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QOR_TEST_PROXY", mode, 1);
        setenv("QOR_TEST_PROXY_LOG", log.c_str(), 1);
        FILE* out = std::fopen(log.c_str(), "a");
        void* module = dlopen(QOR_PROXY_FIXTURE, RTLD_NOW | RTLD_LOCAL);
        if (!module || !out) _exit(3);
        auto entry = reinterpret_cast<ModuleEntryProc>(dlsym(module, "ModuleEntry"));
        auto exit_proc = reinterpret_cast<ModuleExitProc>(dlsym(module, "ModuleExit"));
        auto get = reinterpret_cast<GetPluginFactoryProc>(dlsym(module, "GetPluginFactory"));
        // Nested entry and exit pairs.
        const bool first = entry(module);
        const bool second = entry(module);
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
        }
        const bool inner = exit_proc();
        const bool outer = exit_proc();
        const bool unpaired = exit_proc();
        std::fprintf(out, "exit %d %d %d\n", int(inner), int(outer), int(unpaired));
        std::fclose(out);
        std::exit(0);  // the library object goes with the process
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << mode;
    std::ifstream f(log);
    std::stringstream text;
    text << f.rdbuf();
    std::remove(log.c_str());
    return text.str();
}

TEST(Vst3Seam, FactoriesInOrderPluginsOfMajorVersionOneAndDeinitOnceAtExit) {
    const std::string path = QOR_PROXY_FIXTURE;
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
        {"fail", "entry 1 1\ninit " + path + "\nno factory\nexit 1 1 0\ndeinit\n"},
        {"v0", "entry 1 1\nno factory\nexit 1 1 0\ndeinit\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(run_child(c.mode), c.log) << c.mode;
}

}  // namespace
