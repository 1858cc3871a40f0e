// Reads and writes the clipboard of the current desktop (the headless one
// under WENDARO_HEADLESS_DIR on a machine without a display), for tests that
// need content the one-shot command line cannot produce.
//
//   clip_tool get                  prints {"seq":..,"type":..,"text":..,"files":[..],"dib_sha256":..,"dib_bytes":..}
//   clip_tool set-text TEXT        prints the new sequence number
//   clip_tool set-dib FILE         puts the DIB block stored in FILE
//   clip_tool set-files PATH...    puts a list of copied files
//   clip_tool clear                empties the clipboard
//   clip_tool seq                  prints the sequence number
//
// Writes print the new sequence number; with WENDARO_CLIP_TOOL_TIMED set they
// also print the Unix time in nanoseconds right after the write, for latency
// measurements.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "platform/desktop.h"
#include "platform/headless/clipboard_file.h"
#include "platform/headless/desktop.h"
#include "platform/system.h"

using namespace wendaro;

namespace {

int report(const Result<std::uint32_t>& seq) {
    if (!seq) {
        std::fprintf(stderr, "error: %s\n", seq.error().message().c_str());
        return 1;
    }
    if (std::getenv("WENDARO_CLIP_TOOL_TIMED"))
        std::printf("%u %lld\n", *seq, static_cast<long long>(unixNanos()));
    else
        std::printf("%u\n", *seq);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fprintf(stderr, "usage: clip_tool get|seq|clear|set-text TEXT|set-dib FILE|set-files PATH...\n");
        return 2;
    }
    const platform::SystemPtr system = platform::NewSystem();
    auto made = platform::NewDesktop(*system);
    if (!made) {
        std::fprintf(stderr, "error: %s\n", made.error().message().c_str());
        return 1;
    }
    platform::Clipboard& clipboard = *made->clipboard;
    const std::string& cmd = args[0];
    if (cmd == "get") {
        auto snap = clipboard.ReadSnapshot();
        if (!snap) {
            std::fprintf(stderr, "error: %s\n", snap.error().message().c_str());
            return 1;
        }
        json::Value files = json::Value::array();
        for (const auto& f : snap->Files) files.push_back(f);
        json::Value out = {{"seq", snap->Seq},        {"type", static_cast<int>(snap->Type)},
                           {"text", snap->Text},      {"files", files},
                           {"dib_sha256", sha256Hex(snap->DIB)}, {"dib_bytes", snap->DIB.size()}};
        std::printf("%s\n", json::encode(out).c_str());
        return 0;
    }
    if (cmd == "clear") {
        // Emptied without new data, as a user's "clear clipboard" does.
        auto getenv = [&](const std::string& name) { return system->Getenv(name); };
        platform::headless::FileClipboard raw(platform::headless::OptionsFrom(getenv).dir);
        if (!raw.open()) {
            std::fprintf(stderr, "error: cannot open the clipboard\n");
            return 1;
        }
        auto emptied = raw.empty();
        raw.close();
        if (!emptied) {
            std::fprintf(stderr, "error: cannot empty the clipboard\n");
            return 1;
        }
        return report(clipboard.SequenceNumber());
    }
    if (cmd == "seq") {
        std::printf("%u\n", clipboard.SequenceNumber());
        return 0;
    }
    if (cmd == "set-text" && args.size() == 2) return report(clipboard.WriteText(args[1]));
    if (cmd == "set-dib" && args.size() == 2) {
        auto dib = readFile(args[1]);
        if (!dib) return report(std::unexpected(dib.error()));
        return report(clipboard.WriteDIB(*dib));
    }
    if (cmd == "set-files" && args.size() >= 2) return report(clipboard.WriteFiles({args.begin() + 1, args.end()}));
    std::fprintf(stderr, "clip_tool: bad arguments\n");
    return 2;
}
