// The pointer position of the headless desktop, kept in the desktop directory
// so that input injected by one process moves the cursor another captures.
#pragma once

#include <string>

#include "core/error.h"

namespace wendaro::platform::headless {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// The position kept in dir, limited to the screen; the screen's centre when
// none is kept (or the file is unreadable).
Point readPointer(const std::string& dir, int screenWidth, int screenHeight);
// Replaces the kept position. Callers hold the input lock.
Status writePointer(const std::string& dir, Point p);

}  // namespace wendaro::platform::headless
