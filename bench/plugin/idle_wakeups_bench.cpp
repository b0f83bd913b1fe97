// Idle cost of instances: N plug-ins, activated for real time and processing, but the host
// stops calling process (a stopped transport). Counts how often the process's threads are
// switched in (voluntary and involuntary context switches of every thread but the one that
// sleeps here) over one second: an idle plug-in should not wake the machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/syscall.h>
#include <vector>

#include "framework/clap/ext/render.h"
#include "module/instance.h"
#include "tests/support/fake_host.h"

namespace {

// Context switches of every thread of this process except the calling one.
long context_switches_of_other_threads() {
    const long self = long(syscall(SYS_gettid));
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.' || std::stol(entry->d_name) == self) continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::string(key).size()));
            }
        }
    }
    closedir(tasks);
    return total;
}

void idle_instances(benchmark::State& state) {
    const int count = int(state.range(0));
    std::vector<qor::test::FakeHost> hosts(count);
    std::vector<const clap_plugin_t*> plugins;
    qor::test::StereoBuffers io(256);
    qor::test::Events none;
    const clap_input_events_t in = none.input();
    qor::test::Events sink;
    const clap_output_events_t out = sink.output();
    for (auto& host : hosts) {
        const clap_plugin_t* plugin = qor::zelmor::create_instance(&host.host);
        plugin->init(plugin);
        auto* render = static_cast<const clap_plugin_render_t*>(plugin->get_extension(plugin, CLAP_EXT_RENDER));
        render->set(plugin, CLAP_RENDER_REALTIME);
        plugin->activate(plugin, 48000, 1, 256);
        plugin->start_processing(plugin);
        clap_process_t p = io.process(256, &in, &out);
        plugin->process(plugin, &p);
        plugins.push_back(plugin);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // threads settle

    double per_second = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const long before = context_switches_of_other_threads();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long after = context_switches_of_other_threads();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        per_second = double(after - before) / seconds;
    }
    state.counters["wakeups_per_s"] = per_second;
    state.counters["per_instance"] = per_second / count;

    for (const clap_plugin_t* plugin : plugins) {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
}
BENCHMARK(idle_instances)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
