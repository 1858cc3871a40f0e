#include "platform/win32/input.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "platform/win32/win_error.h"

namespace wendaro::platform::win32 {

static_assert(sizeof(INPUT) == desktop::kInputRecordSize, "INPUT layout of the record packer");

desktop::DesktopMetrics Win32Input::Metrics() {
    return {GetSystemMetrics(SM_CXSCREEN),        GetSystemMetrics(SM_CYSCREEN),
            GetSystemMetrics(SM_XVIRTUALSCREEN),  GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

desktop::SubmitResult Win32Input::Submit(std::span<const desktop::InputRecord> records) {
    const std::string packed = desktop::packInputRecords(records);
    std::vector<INPUT> inputs(records.size());
    std::memcpy(inputs.data(), packed.data(), packed.size());
    SetLastError(0);
    const UINT accepted = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    desktop::SubmitResult r{accepted, 0, {}};
    if (accepted < inputs.size()) {
        r.lastError = GetLastError();
        if (r.lastError != 0) r.errorText = win32Error(r.lastError).message();
    }
    return r;
}

}  // namespace wendaro::platform::win32
