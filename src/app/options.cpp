#include "app/options.h"

#include <algorithm>
#include <optional>
#include <fmt/format.h>

#include "core/files.h"
#include "core/strings.h"

namespace wendaro::app {

namespace {

struct OptionDef {
    const char* name;
    const char* help;
    std::string Options::*text;  // null for the boolean
};

const std::vector<OptionDef>& optionDefs() {
    static const std::vector<OptionDef> list = {
        {"config", "path to config.json", &Options::config},
        {"dst", "destination dir for push/pull", &Options::dst},
        {"listen", "EasyTier listen addr (e.g. 10.144.144.2:7802)", &Options::listen},
        {"no-tray", "run without tray/window loop (headless/test)", nullptr},
        {"op", "optional one-shot CLI op: push|pull|clip-get|clip-set|health", &Options::op},
        {"peer", "EasyTier peer addr (e.g. 10.144.144.19:7802)", &Options::peer},
        {"recv-dir", "directory for received files", &Options::recvDir},
        {"src", "source path for push/pull", &Options::src},
        {"text", "text for clip-set", &Options::text},
        {"token", "shared auth token", &Options::token},
        {"ui", "localhost Web UI listen addr (default 127.0.0.1:7803)", &Options::ui},
    };
    return list;
}

Result<bool> parseBool(std::string_view v) {
    for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (v == t) return true;
    for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (v == f) return false;
    return fail("parse error");
}

}  // namespace

Result<ParseOutcome> parseOptions(const std::vector<std::string>& args, const std::string& defaultConfig) {
    ParseOutcome out;
    out.options.config = defaultConfig;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.size() < 2 || a[0] != '-') break;
        std::size_t dashes = a[1] == '-' ? 2 : 1;
        if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
        std::string_view body = a.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));
        std::string name(body.substr(0, body.find('=')));
        std::optional<std::string> value;
        if (auto eq = body.find('='); eq != std::string_view::npos) value = std::string(body.substr(eq + 1));
        if (name == "h" || name == "help") {
            out.help = true;
            return out;
        }
        auto def = std::find_if(optionDefs().begin(), optionDefs().end(), [&](const OptionDef& d) { return name == d.name; });
        if (def == optionDefs().end()) return fail("flag provided but not defined: -" + name);
        if (!def->text) {
            if (!value) {
                out.options.noTray = true;
                continue;
            }
            auto b = parseBool(*value);
            if (!b) return fail(fmt::format("invalid boolean value {} for -{}: parse error", quoteGo(*value), name));
            out.options.noTray = *b;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
            value = args[++i];
        }
        out.options.*(def->text) = *value;
    }
    return out;
}

std::string usage(const std::string& program, const std::string& defaultConfig) {
    std::string text = "Usage of " + program + ":\n";
    for (const auto& s : optionDefs()) {
        text += fmt::format("  -{}{}\n    \t{}", s.name, s.text ? " string" : "", s.help);
        if (s.text == &Options::config && !defaultConfig.empty()) text += " (default " + quoteGo(defaultConfig) + ")";
        text += "\n";
    }
    std::string keyFile = defaultConfig.empty() ? std::string("console.key")
                                                : joinPath(utf8Path(fsPath(defaultConfig).parent_path()), "console.key");
    text += fmt::format(
        "\nThe console answers only requests that carry its key, kept in console.key beside the config file\n"
        "(default {}): send it as the X-Console-Key header, or open http://<ui addr>/?key=<key> once in a browser.\n",
        quoteGo(keyFile));
    return text;
}

}  // namespace wendaro::app
