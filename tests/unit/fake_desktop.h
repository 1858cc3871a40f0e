// A desktop for unit tests, every part in one object: an in-memory
// clipboard, a screen that serves a fixed JPEG (or fails), recorded input
// and no message loop. Every member is safe from any thread, as the real
// ones are.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/clipboard.h"
#include "desktop/image.h"
#include "platform/desktop.h"

namespace wendaro::testing {

class FakeDesktop final : public platform::Clipboard,
                          public platform::ScreenCapture,
                          public platform::InputInjector,
                          public platform::MessageLoopRunner {
public:
    FakeDesktop() : raw_(std::make_shared<desktop::MemoryClipboard>()), clipboard_(raw_) {}

    Result<desktop::Snapshot> ReadSnapshot() override { return clipboard_.ReadSnapshot(); }
    Result<std::uint32_t> WriteText(std::string_view utf8) override { return clipboard_.WriteText(utf8); }
    Result<std::uint32_t> WriteDIB(std::string_view dib) override { return clipboard_.WriteDIB(dib); }
    Result<std::uint32_t> WriteFiles(const std::vector<std::string>& paths) override {
        return clipboard_.WriteFiles(paths);
    }
    std::uint32_t SequenceNumber() override { return clipboard_.SequenceNumber(); }

    Result<platform::ScreenDims> ScreenSize() override {
        std::lock_guard lock(mu_);
        if (screenError) return std::unexpected(*screenError);
        return platform::ScreenDims{screenW, screenH};
    }
    // The screen JPEG scaled to maxWidth (below 1: 1440; never enlarged).
    Result<platform::ScreenFrame> CaptureScreenJPEG(int maxWidth, int quality) override {
        std::lock_guard lock(mu_);
        if (screenError) return std::unexpected(*screenError);
        auto img = desktop::DecodeJPEG(screenJPEG);
        if (!img) return std::unexpected(img.error());
        int width = maxWidth < 1 ? 1440 : maxWidth;
        if (width < img->width) *img = desktop::downscaleNearest(*img, width);
        auto jpeg = desktop::EncodeJPEG(*img, quality < 1 ? 72 : quality);
        if (!jpeg) return std::unexpected(jpeg.error());
        return platform::ScreenFrame{std::move(*jpeg), img->width, img->height, screenW, screenH};
    }

    Status InjectInput(const desktop::InputEvent& event) override {
        std::lock_guard lock(mu_);
        if (inputError) return std::unexpected(*inputError);
        inputs.push_back(event);
        return {};
    }

    Status RunMessageLoop(const platform::LoopCallbacks&,
                          const std::function<void(std::shared_ptr<platform::MessageLoop>)>&) override {
        return std::unexpected(Error("no message loop in tests"));
    }

    desktop::MemoryClipboard& raw() { return *raw_; }

    // Set by the test before the desktop is shared; read under mu_.
    std::mutex mu_;
    int screenW = 1920, screenH = 1080;
    std::string screenJPEG;
    std::optional<Error> screenError;
    std::optional<Error> inputError;
    std::vector<desktop::InputEvent> inputs;

private:
    std::shared_ptr<desktop::MemoryClipboard> raw_;
    desktop::Clipboard clipboard_;
};

}  // namespace wendaro::testing
