// The update package reader. Input: the bytes of a ZIP file. Whatever the
// archive holds, extraction writes only regular files inside the destination
// folder, exactly the ones it lists, each under a clean relative name.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core/files.h"
#include "fuzz_support.h"
#include "proto/release.h"
#include "update/updater.h"

using namespace wendaro;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = [] {
        fs::path dir = fs::temp_directory_path() / ("wendaro-fuzz-zip-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir;
    }();
    const fs::path archive = root / "package.zip";
    const fs::path dest = root / "out" / "stage";
    fs::remove_all(root / "out");
    fs::create_directories(dest);
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    // Whatever an entry claims, only permission bits reach the chooser.
    const auto modeOf = [](const std::string& rel, std::int64_t archivedMode) {
        FUZZ_CHECK(archivedMode >= 0 && archivedMode <= 0777, rel);
        return 0644u;
    };
    auto listed = update::extractZip(utf8Path(archive), utf8Path(dest), modeOf);
    std::set<std::string> names;
    if (listed) {
        for (const auto& name : *listed) {
            FUZZ_CHECK(proto::CleanReleasePath(name) == name, name);
            names.insert(name);
        }
    }
    // Nothing outside the destination: its parent holds only the folder.
    for (const auto& entry : fs::directory_iterator(root / "out"))
        FUZZ_CHECK(entry.path() == dest, utf8Path(entry.path()));
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        FUZZ_CHECK(entry.is_directory() || entry.is_regular_file(), utf8Path(entry.path()));
        if (!entry.is_regular_file() || !listed) continue;
        std::string rel = utf8Path(fs::relative(entry.path(), dest));
        FUZZ_CHECK(names.count(rel) == 1, rel);
    }
    return 0;
}
