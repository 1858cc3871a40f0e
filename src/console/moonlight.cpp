#include <filesystem>

#include "console/peer.h"
#include "core/files.h"
#include "platform/system.h"

namespace wendaro::console {

MoonlightEnv systemMoonlightEnv(platform::System& system) {
    MoonlightEnv env;
    env.windows = system.OSName() == "windows";
    env.getenv = [&system](const std::string& name) { return system.Getenv(name); };
    env.isFile = [](const std::string& path) {
        std::error_code ec;
        auto st = std::filesystem::status(fsPath(path), ec);
        return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
    };
    env.lookPath = [&system](const std::string& program) { return system.LookPath(program); };
    return env;
}

Result<std::string> findMoonlight(const MoonlightEnv& env) {
    if (!env.windows) {
        for (const char* name : {"moonlight", "moonlight-qt"})
            if (auto found = env.lookPath(name); !found.empty()) return found;
    }
    const char* sep = env.windows ? "\\" : "/";
    auto join = [sep](std::string base, std::initializer_list<const char*> parts) {
        for (const char* p : parts) {
            if (!base.empty() && base.back() != '\\' && base.back() != '/') base += sep;
            base += p;
        }
        return base;
    };
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        std::string base = env.getenv(var);
        if (base.empty()) continue;
        for (const auto& candidate : {join(base, {"Moonlight Game Streaming", "Moonlight.exe"}),
                                      join(base, {"Programs", "Moonlight Game Streaming", "Moonlight.exe"})})
            if (env.isFile(candidate)) return candidate;
    }
    std::string fixed = "C:\\Program Files\\Moonlight Game Streaming\\Moonlight.exe";
    if (env.isFile(fixed)) return fixed;
    if (auto found = env.lookPath("Moonlight.exe"); !found.empty()) return found;
    return fail(ErrorKind::notFound,
                "未找到本机 Moonlight 客户端，请先安装 Moonlight Game Streaming 后再打开远端桌面");
}

}  // namespace wendaro::console
