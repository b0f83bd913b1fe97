// VST3 edit controller, the host's component handler and the host application (our
// declarations).
#pragma once

#include "framework/vst3/processor.h"

namespace qor::vst3 {

class IPlugView;

inline constexpr UnitID kRootUnitId = 0;

// The plug-in fills this for getParameterInfo. Member order and array sizes are a layout shared
// with the host, so moving or resizing one makes the host misread all that follow it.
struct ParameterInfo {
    enum ParameterFlags : int32 {
        kNoFlags = 0,
        kCanAutomate = 1 << 0,
        kIsReadOnly = 1 << 1,
        kIsWrapAround = 1 << 2,
        kIsList = 1 << 3,
        kIsHidden = 1 << 4,
        kIsProgramChange = 1 << 15,
        kIsBypass = 1 << 16,
    };
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    // Number of steps, not of values: 0 is continuous, 1 an on/off switch, and a list of four
    // entries has 3.
    int32 stepCount;
    // In the normalized range 0 to 1, not in plain units.
    ParamValue defaultNormalizedValue;
    UnitID unitId;
    int32 flags;
};

// Bits for restartComponent, which may be combined: kParamValuesChanged | kLatencyChanged is 4 | 8
// = 12.
enum RestartFlags : int32 {
    kReloadComponent = 1 << 0,
    kIoChanged = 1 << 1,
    kParamValuesChanged = 1 << 2,
    kLatencyChanged = 1 << 3,
    kParamTitlesChanged = 1 << 4,
};

// Implemented by the host and called by the plug-in. A user's gesture is one beginEdit, any number
// of performEdit calls and one endEdit for the same id, which lets the host record it as a single
// edit.
class IComponentHandler : public FUnknown {
public:
    virtual tresult QOR_VST3_API beginEdit(ParamID id) = 0;
    virtual tresult QOR_VST3_API performEdit(ParamID id, ParamValue value_normalized) = 0;
    virtual tresult QOR_VST3_API endEdit(ParamID id) = 0;
    virtual tresult QOR_VST3_API restartComponent(int32 flags) = 0;
    static constexpr Uid iid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
};

inline constexpr const char* kViewTypeEditor = "editor";

class IEditController : public IPluginBase {
public:
    // Receives the state the component's getState wrote, so that the controller can show the same
    // values; setState and getState below carry the controller's own data.
    virtual tresult QOR_VST3_API setComponentState(IBStream* state) = 0;
    virtual tresult QOR_VST3_API setState(IBStream* state) = 0;
    virtual tresult QOR_VST3_API getState(IBStream* state) = 0;
    virtual int32 QOR_VST3_API getParameterCount() = 0;
    virtual tresult QOR_VST3_API getParameterInfo(int32 param_index, ParameterInfo& info) = 0;
    // The array parameter is really a pointer, so the 128-unit limit, terminator included, is the
    // implementer's to keep.
    virtual tresult QOR_VST3_API getParamStringByValue(ParamID id, ParamValue value_normalized, String128 string) = 0;
    virtual tresult QOR_VST3_API getParamValueByString(ParamID id, TChar* string, ParamValue& value_normalized) = 0;
    virtual ParamValue QOR_VST3_API normalizedParamToPlain(ParamID id, ParamValue value_normalized) = 0;
    virtual ParamValue QOR_VST3_API plainParamToNormalized(ParamID id, ParamValue plain_value) = 0;
    virtual ParamValue QOR_VST3_API getParamNormalized(ParamID id) = 0;
    virtual tresult QOR_VST3_API setParamNormalized(ParamID id, ParamValue value) = 0;
    virtual tresult QOR_VST3_API setComponentHandler(IComponentHandler* handler) = 0;
    virtual IPlugView* QOR_VST3_API createView(FIDString name) = 0;
    static constexpr Uid iid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
};

class IHostApplication : public FUnknown {
public:
    virtual tresult QOR_VST3_API getName(String128 name) = 0;
    virtual tresult QOR_VST3_API createInstance(TUID cid, TUID iid, void** obj) = 0;
    static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
};

}  // namespace qor::vst3
