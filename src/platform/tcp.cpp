#include "platform/tcp.h"

namespace wendaro::platform {

void DialCancel::cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (current_ != -1) TcpSocket::abortHandle(current_);
    if (wake_) wake_();
}

bool DialCancel::cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
}

bool DialCancel::track(std::intptr_t handle) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    current_ = handle;
    return true;
}

bool DialCancel::setWake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    wake_ = std::move(wake);
    return true;
}

void DialCancel::clearWake() {
    std::lock_guard lock(mu_);
    wake_ = nullptr;
}

void DialCancel::untrack() {
    std::lock_guard lock(mu_);
    current_ = -1;
}

std::string joinHostPort(const std::string& host, int port) {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return out + ":" + std::to_string(port);
}

}  // namespace wendaro::platform
