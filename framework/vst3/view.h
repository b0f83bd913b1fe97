// VST3 editor view, the host's frame, the Linux run loop and content scaling (our
// declarations).
#pragma once

#include "framework/vst3/base.h"

namespace qor::vst3 {

// Window-type names a host passes as the FIDString of isPlatformTypeSupported and attached. They
// are compared as text, so the spelling is part of the interface.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
inline constexpr const char* kPlatformTypeHWND = "HWND";

// Holds edges, not a position with a size: width is right - left and height is bottom - top, so
// {10, 20, 410, 320} is 400 by 300.
struct ViewRect {
    int32 left;
    int32 top;
    int32 right;
    int32 bottom;
};

// Declared ahead because the view's setFrame and the frame's resizeView each name the other
// interface.
class IPlugFrame;

// The order of the virtual methods fixes their slots in the binary interface shared with the host.
// Adding, removing or moving one shifts every later slot.
class IPlugView : public FUnknown {
public:
    virtual tresult QOR_VST3_API isPlatformTypeSupported(FIDString type) = 0;
    virtual tresult QOR_VST3_API attached(void* parent, FIDString type) = 0;
    virtual tresult QOR_VST3_API removed() = 0;
    virtual tresult QOR_VST3_API onWheel(float distance) = 0;
    virtual tresult QOR_VST3_API onKeyDown(char16 key, int16 key_code, int16 modifiers) = 0;
    virtual tresult QOR_VST3_API onKeyUp(char16 key, int16 key_code, int16 modifiers) = 0;
    virtual tresult QOR_VST3_API getSize(ViewRect* size) = 0;
    virtual tresult QOR_VST3_API onSize(ViewRect* new_size) = 0;
    virtual tresult QOR_VST3_API onFocus(TBool state) = 0;
    virtual tresult QOR_VST3_API setFrame(IPlugFrame* frame) = 0;
    virtual tresult QOR_VST3_API canResize() = 0;
    virtual tresult QOR_VST3_API checkSizeConstraint(ViewRect* rect) = 0;
    static constexpr Uid iid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
};

// Carries size requests from the view to the host; the pointer arrives through setFrame.
class IPlugFrame : public FUnknown {
public:
    virtual tresult QOR_VST3_API resizeView(IPlugView* view, ViewRect* new_size) = 0;
    static constexpr Uid iid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
};

// Kept apart from IPlugView with an iid of its own, so supporting it leaves the view's method
// table unchanged.
class IPlugViewContentScaleSupport : public FUnknown {
public:
    using ScaleFactor = float;
    virtual tresult QOR_VST3_API setContentScaleFactor(ScaleFactor factor) = 0;
    static constexpr Uid iid = make_uid(0x65ED9690, 0x8AC44525, 0x8AADEF7A, 0x72EA703F);
};

using FileDescriptor = int;
using TimerInterval = uint64;

class IEventHandler : public FUnknown {
public:
    virtual void QOR_VST3_API onFDIsSet(FileDescriptor fd) = 0;
    static constexpr Uid iid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
};

class ITimerHandler : public FUnknown {
public:
    virtual void QOR_VST3_API onTimer() = 0;
    static constexpr Uid iid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);
};

// Calls go both ways here: the plug-in registers a handler, and the loop later calls its onFDIsSet
// or onTimer. Unregistering takes only the handler, with no descriptor or interval.
class IRunLoop : public FUnknown {
public:
    virtual tresult QOR_VST3_API registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
    virtual tresult QOR_VST3_API unregisterEventHandler(IEventHandler* handler) = 0;
    virtual tresult QOR_VST3_API registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
    virtual tresult QOR_VST3_API unregisterTimer(ITimerHandler* handler) = 0;
    static constexpr Uid iid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
};

}  // namespace qor::vst3
