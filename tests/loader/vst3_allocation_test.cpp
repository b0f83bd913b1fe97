// The VST3 side of the audio thread must not touch the heap either: the bridge and the plug-in
// are linked into this binary, which counts every allocation made on the thread that runs
// process() while counting is switched on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include <array>
#include <atomic>
#include <cmath>
#include <vector>

#include "framework/vst3/controller.h"
#include "tests/support/aligned_block.h"
#include "tools/host/param_hash.h"

namespace {
// The switch is thread-local, so an allocation by another thread while process() runs here does
// not reach the total.
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

// These replacements serve the whole binary, bridge and plug-in included. A size of zero asks
// malloc for one byte, because malloc(0) may return null and that would be taken for running out
// of memory.
void* operator new(std::size_t size) {
    if (counting) allocations++;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The array forms forward to the single-object forms, which do the counting, so an array
// allocation counts once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (counting) allocations++;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
// Over-aligned blocks come from aligned_block and must go back through free_aligned_block; the
// align_val_t deletes below keep that pairing, while the plain deletes pair with malloc.
void* operator new(std::size_t size, std::align_val_t align) {
    if (counting) allocations++;
    if (void* p = qor::test::aligned_block(std::size_t(align), size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete[](void* p, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { qor::test::free_aligned_block(p); }

extern "C" qor::vst3::IPluginFactory* QOR_VST3_API GetPluginFactory();

namespace {

using namespace qor::vst3;

// Base for host objects that live on the test's stack or in arrays. The reference count stays at 1
// and release() never deletes, so the enclosing scope alone ends their lifetime. Asking for
// another interface clears the result and fails.
template <class I>
class Fixed : public I {
public:
    tresult queryInterface(const TUID, void** obj) override {
        if (obj) *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return 1; }
    uint32 release() override { return 1; }
};

// Points sit in a fixed array, so a point added from inside process() costs no heap allocation
// that would be blamed on the bridge.
class Queue final : public Fixed<IParamValueQueue> {
public:
    ParamID getParameterId() override { return id; }
    int32 getPointCount() override { return count; }
    tresult getPoint(int32 i, int32& offset, ParamValue& value) override {
        if (i < 0 || i >= count) return kInvalidArgument;
        offset = points[size_t(i)].first;
        value = points[size_t(i)].second;
        return kResultOk;
    }
    // Points stay in the order they are added, without sorting by offset. A seventeenth point is
    // refused and leaves index untouched.
    tresult addPoint(int32 offset, ParamValue value, int32& index) override {
        if (count >= 16) return kResultFalse;
        points[size_t(count)] = {offset, value};
        index = count++;
        return kResultOk;
    }
    ParamID id = 0;
    int32 count = 0;
    std::array<std::pair<int32, double>, 16> points{};
};

class Changes final : public Fixed<IParameterChanges> {
public:
    int32 getParameterCount() override { return count; }
    IParamValueQueue* getParameterData(int32 i) override { return i >= 0 && i < count ? &queues[size_t(i)] : nullptr; }
    // A parameter already present gets its existing queue back, so each id has one queue per
    // block. Otherwise the next slot is taken, and null comes back once 16 different ids are in
    // use.
    IParamValueQueue* addParameterData(const ParamID& id, int32& index) override {
        for (int32 i = 0; i < count; ++i)
            if (queues[size_t(i)].id == id) return &queues[size_t(index = i)];
        if (count >= 16) return nullptr;
        queues[size_t(count)].id = id;
        // The slot may still hold points from an earlier block, since clear() resets only the
        // number of queues.
        queues[size_t(count)].count = 0;
        index = count;
        return &queues[size_t(count++)];
    }
    void clear() { count = 0; }
    int32 count = 0;
    std::array<Queue, 16> queues{};
};

TEST(Vst3AudioThread, ProcessAllocatesNothingWithParameterChangesAndConfigurationChanges) {
    IPluginFactory* factory = GetPluginFactory();
    ASSERT_NE(factory, nullptr);
    PClassInfo info{};
    ASSERT_EQ(factory->getClassInfo(0, &info), kResultOk);
    for (int32 mode : {kRealtime, kOffline}) {
        void* obj = nullptr;
        ASSERT_EQ(factory->createInstance(info.cid, IComponent::iid.bytes, &obj), kResultOk);
        auto* component = static_cast<IComponent*>(obj);
        ASSERT_EQ(component->initialize(nullptr), kResultOk);
        void* p = nullptr;
        ASSERT_EQ(component->queryInterface(IAudioProcessor::iid.bytes, &p), kResultOk);
        auto* processor = static_cast<IAudioProcessor*>(p);
        void* c = nullptr;
        ASSERT_EQ(component->queryInterface(IEditController::iid.bytes, &c), kResultOk);
        auto* controller = static_cast<IEditController*>(c);
        // The counter sees the bridge: a value set while inactive goes through a list it builds.
        allocations = 0;
        counting = true;
        controller->setParamNormalized(qor::host::param_hash("mix"), 0.9);
        counting = false;
        // Without this check, a zero at the end could simply mean that the replaced operators
        // never saw the bridge's allocations.
        EXPECT_GT(allocations.load(), 0);
        // Switches on the second input bus, which sc_ch feeds below, before the component becomes
        // active.
        component->activateBus(kAudio, kInput, 1, 1);
        // 1024 is the largest block announced; the block lengths in the loop never exceed it.
        ProcessSetup setup{mode, kSample32, 1024, 48000};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        ASSERT_EQ(component->setActive(1), kResultOk);
        ASSERT_EQ(processor->setProcessing(1), kResultOk);

        std::vector<float> l(1024), r(1024), sl(1024), sr(1024), ol(1024), orr(1024);
        for (size_t i = 0; i < l.size(); ++i) l[i] = r[i] = sl[i] = sr[i] = 0.3f * std::sin(0.01f * float(i));
        float* in_ch[2] = {l.data(), r.data()};
        float* sc_ch[2] = {sl.data(), sr.data()};
        float* out_ch[2] = {ol.data(), orr.data()};
        AudioBusBuffers in[2]{}, out[1]{};
        in[0].numChannels = in[1].numChannels = out[0].numChannels = 2;
        in[0].channelBuffers32 = in_ch;
        in[1].channelBuffers32 = sc_ch;
        out[0].channelBuffers32 = out_ch;
        Changes changes, output;
        ProcessData d{};
        d.processMode = mode;
        d.symbolicSampleSize = kSample32;
        d.numInputs = 2;
        d.numOutputs = 1;
        d.inputs = in;
        d.outputs = out;
        d.inputParameterChanges = &changes;
        d.outputParameterChanges = &output;
        const ParamID thresh = qor::host::param_hash("thresh"), caps = qor::host::param_hash("caps"),
                      ext = qor::host::param_hash("ext");
        // A first block outside the count: lazy set-up on the first call is allowed.
        d.numSamples = 512;
        ASSERT_EQ(processor->process(d), kResultOk);
        allocations = 0;
        for (int block = 0; block < 400; ++block) {
            changes.clear();
            output.clear();
            int32 index = 0;
            // The offset ignores the block length, so points past the end occur too: block 250 has
            // 35 samples and its point is at offset 250.
            changes.addParameterData(thresh, index)->addPoint(block % 300, (block % 10) / 10.0, index);
            // Every fiftieth block steps this value by a ninth, from 0 at block 0 to 7/9 at block
            // 350.
            if (block % 50 == 0) changes.addParameterData(caps, index)->addPoint(7, (block / 50 % 10) / 9.0, index);
            if (block == 100) changes.addParameterData(ext, index)->addPoint(0, 1.0, index);
            if (block % 97 == 0) controller->setParamNormalized(thresh, 0.5);  // host-side value, applied on the audio thread
            // Every seventh block is empty but still carries parameter changes. The others vary
            // from block to block: block 1 has 38 samples, block 83 the full 1024.
            d.numSamples = block % 7 == 0 ? 0 : 1 + (block * 37) % 1024;
            counting = true;
            const tresult result = processor->process(d);
            // Counting stops before the assertion and the sleep, so only process() itself is
            // measured.
            counting = false;
            ASSERT_EQ(result, kResultOk);
            if (mode == kRealtime) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_EQ(allocations.load(), 0) << (mode == kRealtime ? "real time" : "offline");
        // Undoes the set-up in reverse order. The three releases match the three references taken:
        // one from createInstance and two from queryInterface.
        processor->setProcessing(0);
        component->setActive(0);
        component->terminate();
        controller->release();
        processor->release();
        component->release();
    }
}

}  // namespace
