// The pointer position of the headless desktop, kept in the desktop directory
// so that input injected by one process moves the cursor another captures.
// Linux only.
#pragma once

#include "core/error.h"

namespace wendaro::platform::headless {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The kept position limited to the screen; the screen's centre when none is
// kept (or the file is unreadable).
Point readPointer(int screenWidth, int screenHeight);
// Replaces the kept position. Callers hold the input lock.
Status writePointer(Point p);

}  // namespace wendaro::platform::headless
