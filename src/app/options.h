// Command-line options: one leading dash (two are accepted too), "-name value"
// or "-name=value", the boolean given bare; parsing stops at the first
// argument that is not an option.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::app {

struct Options {
    std::string config;
    std::string listen;
    std::string peer;
    std::string ui;
    std::string token;
    std::string recvDir;
    std::string op;
    std::string src;
    std::string dst;
    std::string text;
    bool noTray = false;
};

struct ParseOutcome {
    Options options;
    bool help = false;  // -h or -help: print usage, exit 0
};

// Fails with the parse error text ("flag provided but not defined: -x").
Result<ParseOutcome> parseOptions(const std::vector<std::string>& args, const std::string& defaultConfig);

// The option list with help texts, as printed for -h and after a parse error.
std::string usage(const std::string& program, const std::string& defaultConfig);

}  // namespace wendaro::app
