// VST3 component and audio processor (our declarations): buses, processing setup, the
// process call's data and the sample-accurate parameter change lists.
#pragma once

#include "framework/vst3/base.h"

namespace qor::vst3 {

using TChar = char16;
using String128 = TChar[128];
using MediaType = int32;
using BusDirection = int32;
using BusType = int32;
using IoMode = int32;
using UnitID = int32;
using ParamValue = double;
using ParamID = uint32;
using Sample32 = float;
using Sample64 = double;
using SampleRate = double;
using SpeakerArrangement = uint64;

enum MediaTypes : int32 { kAudio = 0, kEvent = 1 };
enum BusDirections : int32 { kInput = 0, kOutput = 1 };
enum BusTypes : int32 { kMain = 0, kAux = 1 };
enum IoModes : int32 { kSimple = 0, kAdvanced = 1, kOfflineProcessing = 2 };
// Symbolic codes, not byte or bit counts: a 64-bit sample is 1.
enum SymbolicSampleSizes : int32 { kSample32 = 0, kSample64 = 1 };
enum ProcessModes : int32 { kRealtime = 0, kPrefetch = 1, kOffline = 2 };

inline constexpr SpeakerArrangement kSpeakerL = 1 << 0;
inline constexpr SpeakerArrangement kSpeakerR = 1 << 1;
// Mono has a speaker bit of its own and is not the left speaker alone: kArrMono is 524288,
// kArrStereo is 1 | 2 = 3. The number of set bits is the number of channels.
inline constexpr SpeakerArrangement kSpeakerM = 1 << 19;
inline constexpr SpeakerArrangement kArrEmpty = 0;
inline constexpr SpeakerArrangement kArrMono = kSpeakerM;
inline constexpr SpeakerArrangement kArrStereo = kSpeakerL | kSpeakerR;

inline constexpr uint32 kNoTail = 0;
// All bits set, a marker for getTailSamples and not a length to add to other sample counts.
inline constexpr uint32 kInfiniteTail = 0xFFFFFFFFu;

struct BusInfo {
    enum BusFlags : uint32 { kDefaultActive = 1 << 0, kIsControlVoltage = 1 << 1 };
    MediaType mediaType;
    BusDirection direction;
    int32 channelCount;
    String128 name;
    BusType busType;
    uint32 flags;
};

struct RoutingInfo {
    MediaType mediaType;
    int32 busIndex;
    int32 channel;
};

// The processing half of a plug-in. The virtual methods form the binary call table, so their order
// must stay as it is and a new one cannot be put between them.
class IComponent : public IPluginBase {
public:
    // Names the class the host asks the factory for to get the matching edit controller.
    virtual tresult QOR_VST3_API getControllerClassId(TUID class_id) = 0;
    virtual tresult QOR_VST3_API setIoMode(IoMode mode) = 0;
    virtual int32 QOR_VST3_API getBusCount(MediaType type, BusDirection dir) = 0;
    virtual tresult QOR_VST3_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) = 0;
    virtual tresult QOR_VST3_API getRoutingInfo(RoutingInfo& in_info, RoutingInfo& out_info) = 0;
    virtual tresult QOR_VST3_API activateBus(MediaType type, BusDirection dir, int32 index, TBool state) = 0;
    // Called outside the process call, with nonzero to activate, after setupProcessing has given
    // the rate and block size; this makes it the place to allocate what process needs.
    virtual tresult QOR_VST3_API setActive(TBool state) = 0;
    virtual tresult QOR_VST3_API setState(IBStream* state) = 0;
    virtual tresult QOR_VST3_API getState(IBStream* state) = 0;
    static constexpr Uid iid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
};

struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    // Upper bound for ProcessData::numSamples; single blocks may be shorter, so buffers are sized
    // by this and loops run by numSamples.
    int32 maxSamplesPerBlock;
    SampleRate sampleRate;
};

struct AudioBusBuffers {
    int32 numChannels;
    // Bit n stands for channel n: 3 marks both channels of a stereo bus as silent. The buffers
    // still have to hold zeros when a bit is set.
    uint64 silenceFlags;
    // Both members share one pointer; symbolicSampleSize tells which type to read it as.
    union {
        Sample32** channelBuffers32;
        Sample64** channelBuffers64;
    };
};

// The changes of one parameter within one block, as points in order of sample offset.
class IParamValueQueue : public FUnknown {
public:
    virtual ParamID QOR_VST3_API getParameterId() = 0;
    virtual int32 QOR_VST3_API getPointCount() = 0;
    // The offset counts from the start of the current block, and the value is normalized, so it
    // needs converting before use as a plain value.
    virtual tresult QOR_VST3_API getPoint(int32 index, int32& sample_offset, ParamValue& value) = 0;
    virtual tresult QOR_VST3_API addPoint(int32 sample_offset, ParamValue value, int32& index) = 0;
    static constexpr Uid iid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
};

// Holds one queue per changed parameter; the index here is a position in this list, not a
// parameter id.
class IParameterChanges : public FUnknown {
public:
    virtual int32 QOR_VST3_API getParameterCount() = 0;
    virtual IParamValueQueue* QOR_VST3_API getParameterData(int32 index) = 0;
    virtual IParamValueQueue* QOR_VST3_API addParameterData(const ParamID& id, int32& index) = 0;
    static constexpr Uid iid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
};

class IEventList;        // no event buses here; only passed along by pointer
struct ProcessContext;   // likewise

struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    // May be 0, when the host only delivers parameter changes; the changes still need handling
    // though there is no audio to process.
    int32 numSamples;
    // Counts buses, not channels: one stereo input is numInputs 1 with inputs[0].numChannels 2.
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    // Can be null when the host has no changes to pass, so it is tested before use.
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};

class IAudioProcessor : public FUnknown {
public:
    // The host proposes one arrangement per bus. On kResultFalse it can ask getBusArrangement for
    // what the plug-in has instead.
    virtual tresult QOR_VST3_API setBusArrangements(SpeakerArrangement* inputs, int32 num_ins, SpeakerArrangement* outputs,
                                       int32 num_outs) = 0;
    virtual tresult QOR_VST3_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) = 0;
    // Answers with a result code, where yes is kResultTrue, which is 0; testing it as a bool would
    // turn the answer round.
    virtual tresult QOR_VST3_API canProcessSampleSize(int32 symbolic_sample_size) = 0;
    // In samples at the current rate. The host learns of a new value through restartComponent with
    // kLatencyChanged.
    virtual uint32 QOR_VST3_API getLatencySamples() = 0;
    virtual tresult QOR_VST3_API setupProcessing(ProcessSetup& setup) = 0;
    virtual tresult QOR_VST3_API setProcessing(TBool state) = 0;
    virtual tresult QOR_VST3_API process(ProcessData& data) = 0;
    virtual uint32 QOR_VST3_API getTailSamples() = 0;
    static constexpr Uid iid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
};

// Which parts of the process context the processor reads (flags; 0 = none of it).
class IProcessContextRequirements : public FUnknown {
public:
    virtual uint32 QOR_VST3_API getProcessContextRequirements() = 0;
    static constexpr Uid iid = make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
};

}  // namespace qor::vst3
