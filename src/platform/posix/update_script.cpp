#include "platform/update_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/files.h"
#include "platform/posix/posix_system.h"

namespace wendaro::platform {

namespace {

// A folder of this user's that no one else may write to: nobody else can
// rename, replace or add anything in it.
bool privateToThisUser(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<std::string> UpdateStagingRoot(const std::string& dataDir) {
    // Absolute, since the apply script names the staging folder wherever it runs.
    const auto absolute = [](const std::string& dir) {
        std::error_code ec;
        auto full = std::filesystem::absolute(fsPath(dir), ec);
        return ec ? dir : utf8Path(full);
    };
    if (privateToThisUser(dataDir)) return absolute(dataDir);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && privateToThisUser(runtime)) return absolute(runtime);
    return fail(ErrorKind::permission, "没有只属于本用户的文件夹可存放更新文件（" + dataDir +
                                           " 可被其他用户改动，且 XDG_RUNTIME_DIR 不可用）");
}

Result<std::string> MakePrivateDir(const std::string& root, std::string_view prefix) {
    std::string path = joinPath(root, std::string(prefix) + "_XXXXXX");
    if (!::mkdtemp(path.data())) return fail(pathError("mkdir", path, errno));
    return path;
}

ScriptShell UpdateScriptShell() { return ScriptShell::posixShell; }

Status StartUpdateScript(const std::string& program, const std::vector<std::string>& args) {
    // Detached as any program we leave running: a session of its own, the
    // standard streams on /dev/null and none of our other descriptors (a
    // listening socket it kept would stop the restarted program from binding
    // the same address).
    auto pid = posix::startDetached(program, args);
    if (!pid) return fail(pid.error());
    return {};
}

int CurrentProcessID() { return static_cast<int>(getpid()); }

std::vector<std::string> OwnArguments() {
    // /proc/self/cmdline holds argv as NUL-terminated strings; read with a
    // bound all the same.
    constexpr std::size_t kLimit = 1 << 20;
    auto file = InFile::open("/proc/self/cmdline");
    if (!file) return {};
    std::string text;
    char buf[4096];
    while (text.size() < kLimit) {
        auto n = file->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        text.append(buf, *n);
    }
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.emplace_back(text, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace wendaro::platform
