#include "console/console_key.h"

#include <filesystem>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "core/strings.h"
#include "net/http.h"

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

Result<std::string> RequestOpenTicket(const ContextPtr& ctx, std::string_view address, std::string_view key) {
    net::Client client(net::ClientOptions{.connectTimeout = std::chrono::seconds(2)});
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + std::string(address) + "/ui/open-ticket";
    req.headers.set(std::string(kConsoleKeyHeader), std::string(key));
    auto resp = client.send(ctx, std::move(req));
    if (!resp) return fail(resp.error());
    auto text = resp->body->readUpTo(4096);
    if (!text) return fail(text.error());
    if (resp->status != 200) return fail(ErrorKind::peer, "HTTP " + std::to_string(resp->status));
    auto value = json::parse(*text);
    if (!value) return fail(value.error());
    std::string ticket;
    if (auto st = json::Reader(*value)("ticket", ticket).status(); !st) return fail(st.error());
    if (ticket.empty()) return fail(ErrorKind::peer, "no ticket");
    return ticket;
}

std::string SecondStartURL(std::string_view address, const std::string& configPath) {
    auto key = ReadConsoleKey(configPath);
    if (!key) return ConsoleOpenURL(address, "");
    auto ticket = RequestOpenTicket(Context::withTimeout(Context::background(), std::chrono::seconds(3)),
                                    address, *key);
    return ConsoleOpenURL(address, ticket ? *ticket : *key);
}

}  // namespace wendaro::console
