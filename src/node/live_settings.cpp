#include "node/live_settings.h"

#include <filesystem>

#include "core/files.h"
#include "core/strings.h"

namespace wendaro::node {

namespace fs = std::filesystem;

LiveSettings::LiveSettings(bool clipEnabled, std::int64_t autoFileMaxMB, std::string recvDir)
    : clipEnabled_(clipEnabled),
      autoFileMB_(autoFileMaxMB),
      recvDir_(std::make_shared<const std::string>(std::move(recvDir))) {}

std::string LiveSettings::RecvDir() const { return *recvDir_.load(); }

Status LiveSettings::SetRecvDir(std::string_view dir) {
    std::string trimmed = trimSpace(dir);
    if (trimmed.empty()) return fail(ErrorKind::invalidInput, "接收目录不能为空");
    std::error_code ec;
    fs::create_directories(fsPath(trimmed), ec);
    if (ec) return fail(pathError("mkdir", trimmed, ec).wrap("创建接收目录失败"));
    recvDir_.store(std::make_shared<const std::string>(trimmed));
    return {};
}

}  // namespace wendaro::node
