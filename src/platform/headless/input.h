// Input injection of the headless desktop: each batch becomes one JSON line
// appended to input.jsonl in the desktop directory, and pointer moves update
// the kept pointer position, which captures draw the cursor at. Batches of
// all processes go one at a time, under the input lock.
#pragma once

#include <string>

#include "desktop/input_records.h"
#include "platform/headless/screen.h"

namespace wendaro::platform::headless {

class Input final : public desktop::InputSink {
public:
    // The screen gives the metrics; it must outlive this object.
    Input(std::string dir, Screen& screen) : dir_(std::move(dir)), screen_(screen) {}

    desktop::DesktopMetrics Metrics() override;
    desktop::SubmitResult Submit(std::span<const desktop::InputRecord> records) override;

private:
    const std::string dir_;
    Screen& screen_;
};

}  // namespace wendaro::platform::headless
