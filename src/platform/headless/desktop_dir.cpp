#include "platform/headless/desktop_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "core/files.h"

namespace wendaro::platform::headless {

Status ensureDesktopDir(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return fail(pathError("desktop directory", dir, ENOTDIR));
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(fsPath(dir), ec);
    if (ec) return fail(pathError("mkdir", dir, ec));
    // Clipboard contents are the user's own: keep other users out.
    ::chmod(dir.c_str(), 0700);
    return {};
}

Status replaceDesktopFile(const std::string& path, std::span<const std::string_view> pieces) {
    static std::atomic<unsigned> counter{0};
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
    return writeFileAtomic(path, tmp, pieces, true);
}

}  // namespace wendaro::platform::headless
