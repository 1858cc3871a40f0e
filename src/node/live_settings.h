// The settings the console changes while the node runs: the clipboard
// switch, the clipboard file-size limit and the receive directory. Atomic
// values, read and written from any thread without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wendaro::node {

class LiveSettings {
public:
    LiveSettings(bool clipEnabled, std::int64_t autoFileMaxMB, std::string recvDir);

    bool ClipEnabled() const { return clipEnabled_.load(); }
    void SetClipEnabled(bool on) { clipEnabled_.store(on); }
    std::int64_t AutoFileMaxMB() const { return autoFileMB_.load(); }
    void SetAutoFileMaxMB(std::int64_t mb) { autoFileMB_.store(mb); }
    // The current receive directory.
    std::string RecvDir() const;
    // Trims the path, creates it (with its parents), and makes it the
    // receive directory. Fails with "接收目录不能为空" or
    // "创建接收目录失败: <cause>" and then changes nothing.
    Status SetRecvDir(std::string_view dir);

private:
    std::atomic<bool> clipEnabled_;
    std::atomic<std::int64_t> autoFileMB_;
    std::atomic<std::shared_ptr<const std::string>> recvDir_;
};

}  // namespace wendaro::node
