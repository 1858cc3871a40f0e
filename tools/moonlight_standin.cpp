// A stand-in for the Moonlight client in tests: it records how it was
// started and exits. Each start appends one line to the file named by
// MOONLIGHT_RECORD (default: "moonlight-args.jsonl" in the working folder):
// a JSON array of the arguments, in order.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.h"

int main(int argc, char** argv) {
    const char* path = std::getenv("MOONLIGHT_RECORD");
    if (!path || !*path) path = "moonlight-args.jsonl";
    wendaro::json::Value args = wendaro::json::Value::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::string line = wendaro::json::encode(args) + "\n";
    std::FILE* f = std::fopen(path, "a");
    if (!f) return 1;
    bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
}
