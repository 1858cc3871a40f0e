#include "platform/update_script.h"

#include <unistd.h>

#include "core/files.h"
#include "platform/platform.h"

namespace wendaro::platform {

ScriptShell UpdateScriptShell() { return ScriptShell::posixShell; }

Status StartUpdateScript(const std::string& program, const std::vector<std::string>& args) {
    // Detached as any program we leave running: a session of its own, the
    // standard streams on /dev/null and none of our other descriptors (a
    // listening socket it kept would stop the restarted program from binding
    // the same address).
    auto pid = StartDetached(program, args, Console::hidden);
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
