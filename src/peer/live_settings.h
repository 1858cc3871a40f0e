// The settings the console changes while the node runs: the clipboard
// switch, the clipboard file-size limit and the receive directory. Read and
// written from any thread; readers never wait and never write shared memory
// (every health reply reads the receive directory, and libstdc++'s atomic
// shared_ptr is a spin lock that made those readers contend).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace wendaro::peer {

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
    // The current receive directory, published with release order. Every
    // value ever set stays in `recvDirs_` until the settings are destroyed,
    // so a reader's pointer never dangles; the user changes the folder a
    // handful of times at most.
    std::atomic<const std::string*> recvDir_;
    Mutex setMu_;  // serialises writers
    std::vector<std::unique_ptr<const std::string>> recvDirs_ GUARDED_BY(setMu_);
};

}  // namespace wendaro::peer
