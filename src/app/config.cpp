#include "app/config.h"

#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/strings.h"

namespace wendaro::app {

namespace fs = std::filesystem;

std::string defaultHubURL(platform::System& system) {
    std::string fromEnv = system.Getenv("WENDARO_DEFAULT_HUB_URL");
    return fromEnv.empty() ? "https://hub.velkaro.net" : fromEnv;
}

std::string sanitizeMutexName(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        // Skip the continuation bytes of a multi-byte character.
        if (c >= 0xC0)
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

LoggerPtr openLogFile(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fsPath(path).parent_path(), ec);
    auto size = fs::file_size(fsPath(path), ec);
    if (!ec && size > 2 * 1024 * 1024) fs::remove(fsPath(path), ec);
    auto file = OutFile::open(path, OutFile::Mode::append);
    if (!file) return std::make_shared<Logger>();
    return std::make_shared<Logger>(std::move(*file));
}

std::string portOf(std::string_view address) {
    auto parts = splitHostPort(address);
    return parts ? parts->second : "";
}

Result<net::Listener> listenWithRetry(const std::string& address, std::chrono::milliseconds window,
                                      Logger& logger) {
    auto deadline = std::chrono::steady_clock::now() + window;
    Error last;
    for (;;) {
        auto l = net::Listener::listen(address);
        if (l) return l;
        last = l.error();
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (std::string port = portOf(address); !port.empty()) {
        auto l = net::Listener::listen("0.0.0.0:" + port);
        if (l) {
            logger.logf("监听 {} 失败，已回退到 0.0.0.0:{}：{}", address, port, last.message());
            return l;
        }
    }
    return fail(last);
}

}  // namespace wendaro::app
