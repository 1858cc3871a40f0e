// Input injection on Windows: the shared record batches submitted with one
// SendInput call, positions computed from the live screen metrics.
#include <windows.h>

#include <cstring>
#include <vector>

#include "desktop/input_records.h"
#include "platform/platform.h"
#include "platform/win32/win_error.h"

namespace wendaro::platform {

namespace {

static_assert(sizeof(INPUT) == desktop::kInputRecordSize, "INPUT layout of the record packer");

class Win32Input final : public desktop::InputSink {
public:
    desktop::DesktopMetrics Metrics() override {
        return {GetSystemMetrics(SM_CXSCREEN),        GetSystemMetrics(SM_CYSCREEN),
                GetSystemMetrics(SM_XVIRTUALSCREEN),  GetSystemMetrics(SM_YVIRTUALSCREEN),
                GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    }

    desktop::SubmitResult Submit(std::span<const desktop::InputRecord> records) override {
        const std::string packed = desktop::packInputRecords(records);
        std::vector<INPUT> inputs(records.size());
        std::memcpy(inputs.data(), packed.data(), packed.size());
        SetLastError(0);
        const UINT accepted = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        desktop::SubmitResult r{accepted, 0, {}};
        if (accepted < inputs.size()) {
            r.lastError = GetLastError();
            if (r.lastError != 0) r.errorText = win32::win32Error(r.lastError).message();
        }
        return r;
    }
};

}  // namespace

desktop::InputSink& InputSystem() {
    static Win32Input sink;
    return sink;
}

Status InjectInput(const desktop::InputEvent& event) { return desktop::InjectInput(InputSystem(), event); }

}  // namespace wendaro::platform
