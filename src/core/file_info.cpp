#include "core/file_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"

namespace wendaro {

Result<FileInfo> linkInfo(const std::string& path) {
#ifdef _WIN32
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(path), ec);
    if (ec) return fail(pathError("lstat", path, ec));
    FileInfo info;
    info.isDir = fs::is_directory(st);
    info.isLink = fs::is_symlink(st);
    if (info.isLink) {
        auto target = fs::read_symlink(fsPath(path), ec);
        if (!ec) info.size = static_cast<std::int64_t>(utf8Path(target).size());
    } else if (fs::is_regular_file(st)) {
        info.size = static_cast<std::int64_t>(fs::file_size(fsPath(path), ec));
        auto t = fs::last_write_time(fsPath(path), ec);
        if (!ec)
            info.modTime = std::chrono::time_point_cast<SystemTime::duration>(std::chrono::file_clock::to_sys(t));
    }
    return info;
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
    FileInfo info;
    info.isDir = S_ISDIR(st.st_mode);
    info.isLink = S_ISLNK(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.modTime = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return info;
#endif
}

}  // namespace wendaro
