// The message loop of a desktop without windows: it waits until Quit. The
// headless desktop's clipboard notices arrive through the same loop once the
// clipboard backend exists.
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace wendaro::platform {

namespace {

class HeadlessLoop : public MessageLoop {
public:
    void Quit() override {
        std::lock_guard lock(mu_);
        quit_ = true;
        cv_.notify_all();
    }
    void run() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_; });
    }
private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace

Status RunMessageLoop(const LoopCallbacks& /*callbacks*/,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    auto loop = std::make_shared<HeadlessLoop>();
    if (onReady) onReady(loop);
    loop->run();
    return {};
}

}  // namespace wendaro::platform
