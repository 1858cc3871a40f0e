// The page files compiled into the program. The build turns whatever web/
// holds (index.html, app.css, app.js) into a generated source file, so that
// the program stays one file and serves its page from memory.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace wendaro::console {

struct PageFile {
    std::string_view name;   // file name under web/
    std::string_view bytes;  // its contents, unchanged
};

// Every embedded file; empty when web/ held none at build time. Defined in
// the generated source.
std::span<const PageFile> embeddedPages();

// The embedded file of that name, if the build found it.
std::optional<std::string_view> pageFile(std::string_view name);

}  // namespace wendaro::console
