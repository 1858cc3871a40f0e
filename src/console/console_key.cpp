#include "console/console_key.h"

#include <filesystem>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"

namespace wendaro::console {

namespace {

bool validKey(std::string_view key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string ConsoleKeyPath(const std::string& configPath) {
    return joinPath(utf8Path(fsPath(configPath).parent_path()), kConsoleKeyFile);
}

Result<std::string> ReadConsoleKey(const std::string& configPath) {
    std::string path = ConsoleKeyPath(configPath);
    auto text = readFile(path);
    if (!text) return fail(text.error());
    std::string key = trimSpace(*text);
    if (!validKey(key)) return fail(ErrorKind::invalidInput, "控制台密钥文件无效: " + path);
    return key;
}

Result<std::string> LoadOrCreateConsoleKey(const std::string& configPath) {
    if (auto key = ReadConsoleKey(configPath)) return key;
    std::string path = ConsoleKeyPath(configPath);
    std::error_code ec;
    std::filesystem::create_directories(fsPath(path).parent_path(), ec);
    std::string key = newToken();
    if (auto st = writeFileAtomic(path, path + ".tmp", key + "\n", /*ownerOnly=*/true); !st) return fail(st.error());
    return key;
}

std::string ConsoleOpenURL(std::string_view address, std::string_view key) {
    std::string url = "http://" + std::string(address);
    if (!key.empty()) url += "/?" + std::string(kConsoleKeyQuery) + "=" + std::string(key);
    return url;
}

}  // namespace wendaro::console
