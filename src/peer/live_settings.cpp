#include "peer/live_settings.h"

#include <filesystem>

#include "core/files.h"
#include "core/strings.h"

namespace wendaro::peer {

namespace fs = std::filesystem;

LiveSettings::LiveSettings(bool clipEnabled, std::int64_t autoFileMaxMB, std::string recvDir)
    : clipEnabled_(clipEnabled), autoFileMB_(autoFileMaxMB) {
    recvDirs_.push_back(std::make_unique<const std::string>(std::move(recvDir)));
    recvDir_.store(recvDirs_.back().get(), std::memory_order_release);
}

std::string LiveSettings::RecvDir() const { return *recvDir_.load(std::memory_order_acquire); }

Status LiveSettings::SetRecvDir(std::string_view dir) {
    std::string trimmed = trimSpace(dir);
    if (trimmed.empty()) return fail(ErrorKind::invalidInput, "接收目录不能为空");
    std::error_code ec;
    fs::create_directories(fsPath(trimmed), ec);
    if (ec) return fail(pathError("mkdir", trimmed, ec).wrap("创建接收目录失败"));
    MutexLock lock(setMu_);
    recvDirs_.push_back(std::make_unique<const std::string>(std::move(trimmed)));
    recvDir_.store(recvDirs_.back().get(), std::memory_order_release);
    return {};
}

}  // namespace wendaro::peer
