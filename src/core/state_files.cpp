#include "core/state_files.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace wendaro {

namespace fs = std::filesystem;

Status writeJSONAtomic(const std::string& path, const json::Value& value, bool ownerOnly) {
    std::error_code ec;
    fs::path dir = fsPath(path).parent_path();
    if (!dir.empty()) {
        fs::create_directories(dir, ec);
        if (ec) return fail(pathError("mkdir", utf8Path(dir), ec));
    }
    std::string text = json::encodeIndent(value);
    std::string tmp = path + "." + std::to_string(unixNanos()) + ".tmp";
    return writeFileAtomic(path, tmp, text, ownerOnly);
}

Result<std::optional<std::string>> readStateText(const std::string& path) {
    auto text = readFile(path);
    if (text) return std::optional<std::string>(std::move(*text));
    std::error_code ec;
    if (!fs::exists(fsPath(path), ec) && !ec) return std::optional<std::string>();
    return fail(text.error());
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

std::string newID(const std::string& prefix) {
    auto millis = unixMillis() % 1000000000;
    auto nanos = unixNanos() % 1000000000 % 10000;
    return fmt::format("{}-{}-{:04d}", prefix, millis, nanos);
}

}  // namespace wendaro
