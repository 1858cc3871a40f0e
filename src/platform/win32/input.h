// Input injection on Windows: the shared record batches submitted with one
// SendInput call, positions computed from the live screen metrics.
#pragma once

#include "desktop/input_records.h"

namespace wendaro::platform::win32 {

class Win32Input final : public desktop::InputSink {
public:
    desktop::DesktopMetrics Metrics() override;
    desktop::SubmitResult Submit(std::span<const desktop::InputRecord> records) override;
};

}  // namespace wendaro::platform::win32
