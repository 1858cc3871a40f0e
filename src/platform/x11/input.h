// Input on X11: the portable event, validated and turned into its record
// batch by desktop/ as on Windows, then played through XTest. Pointer
// positions cover the whole desktop (every monitor); keys go by the
// keyboard map, and characters it lacks (Chinese, say) are typed on a spare
// keycode mapped to them for the moment and restored afterwards.
//
// Thread safety: InjectInput may be called from any thread; batches never
// interleave.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "desktop/input_event.h"

namespace wendaro::platform::x11 {

class Input {
public:
    // Connects to the display named (":1"), never to another one. Fails when
    // it cannot be reached or lacks the XTEST extension.
    static Result<std::unique_ptr<Input>> Open(const std::string& display);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // With the semantics of Desktop::InjectInput (platform/desktop.h).
    Status InjectInput(const desktop::InputEvent& event);

private:
    class Sink;
    explicit Input(std::unique_ptr<Sink> sink);
    std::unique_ptr<Sink> sink_;
};

}  // namespace wendaro::platform::x11
