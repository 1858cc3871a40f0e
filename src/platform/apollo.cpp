#include "platform/apollo.h"

#include <filesystem>
#include <initializer_list>

#include "core/files.h"

namespace wendaro::platform {

namespace fs = std::filesystem;

bool ApolloInstalledWith(const std::string& program, const std::function<std::string(const std::string&)>& lookPath,
                         const std::function<std::string(const std::string&)>& getenv) {
    if (!lookPath(program).empty()) return true;
    auto isFile = [](const fs::path& p) {
        std::error_code ec;
        auto st = fs::status(p, ec);
        return !ec && fs::exists(st) && !fs::is_directory(st);
    };
    for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"}) {
        std::string base = getenv(var);
        if (base.empty()) continue;
        for (auto rel : {std::initializer_list<const char*>{"Apollo", "sunshine.exe"},
                         std::initializer_list<const char*>{"Apollo", "apollo.exe"},
                         std::initializer_list<const char*>{"Programs", "Apollo", "sunshine.exe"}}) {
            fs::path p = fsPath(base);
            for (const char* part : rel) p /= fsPath(part);
            if (isFile(p)) return true;
        }
    }
    return false;
}

}  // namespace wendaro::platform
