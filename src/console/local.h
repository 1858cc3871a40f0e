// The console's pure pieces about this machine, apart from their routes so
// that they can be tested without a server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "desktop/clipboard.h"
#include "platform/system.h"

namespace wendaro::console {

// The first count Unicode code points of text (invalid UTF-8 counted as
// U+FFFD, as it is shown); all of it when shorter.
std::string firstCodePoints(std::string_view text, std::size_t count);

// The clipboard preview reply without "ok": seq, kind, text (at most 2000
// code points), files (null when none), dib_bytes and preview_b64 (a JPEG at
// most 480 pixels wide, quality 70; "" when it cannot be made).
json::Value clipboardPreview(const desktop::Snapshot& snap);

// Creates the folder (and its parents) and opens it in the file manager.
// An empty name fails with "接收目录为空".
Status openLocalDir(platform::System& system, const std::string& dir);

}  // namespace wendaro::console
