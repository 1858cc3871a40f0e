#include "platform/win32/desktop.h"

#include "platform/native_desktop.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/message_loop.h"
#include "platform/win32/screen.h"

namespace wendaro::platform::win32 {

Win32Desktop::Win32Desktop() : clipboard_(std::make_shared<Win32Clipboard>()) {}

Result<desktop::Snapshot> Win32Desktop::ReadSnapshot() { return clipboard_.ReadSnapshot(); }
Result<std::uint32_t> Win32Desktop::WriteText(std::string_view utf8) { return clipboard_.WriteText(utf8); }
Result<std::uint32_t> Win32Desktop::WriteDIB(std::string_view dib) { return clipboard_.WriteDIB(dib); }
Result<std::uint32_t> Win32Desktop::WriteFiles(const std::vector<std::string>& paths) {
    return clipboard_.WriteFiles(paths);
}
std::uint32_t Win32Desktop::SequenceNumber() { return clipboard_.SequenceNumber(); }

Result<ScreenDims> Win32Desktop::ScreenSize() { return screenSize(); }
Result<ScreenFrame> Win32Desktop::CaptureScreenJPEG(int maxWidth, int quality) {
    return captureScreenJPEG(frameBuffers_, maxWidth, quality);
}

Status Win32Desktop::InjectInput(const desktop::InputEvent& event) { return desktop::InjectInput(input_, event); }

Status Win32Desktop::RunMessageLoop(const LoopCallbacks& callbacks,
                                    const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    return runMessageLoop(callbacks, onReady);
}

}  // namespace wendaro::platform::win32

namespace wendaro::platform {

std::span<const std::string_view> NativeBackendNames() {
    static constexpr std::string_view names[] = {"win32"};
    return names;
}

Result<Desktop> NewNativeDesktop(System&, std::string_view) {
    return wholeDesktop(std::make_shared<win32::Win32Desktop>());
}

}  // namespace wendaro::platform
