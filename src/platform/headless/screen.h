// The headless screen: the synthetic test picture of the configured size with
// a box sweeping along its lower part, or a JPEG file (its size is then the
// screen size). Captures draw the cursor at the pointer position kept in the
// desktop directory. Thread-safe; any number of captures may run at once.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/desktop.h"

namespace wendaro::platform::headless {

class Screen {
public:
    // size: the synthetic picture's, or why there is none; image: the JPEG
    // shown instead ("" for none).
    Screen(std::string dir, Result<ScreenDims> size, std::string image);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    Result<ScreenDims> size();
    Result<ScreenFrame> capture(int maxWidth, int quality);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace wendaro::platform::headless
