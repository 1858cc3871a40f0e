#include "platform/headless/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "core/files.h"
#include "core/json.h"
#include "platform/headless/desktop_dir.h"
#include "platform/headless/pointer.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::headless {

Point readPointer(const std::string& dir, int screenWidth, int screenHeight) {
    Point centre{screenWidth / 2, screenHeight / 2};
    std::string path = joinPath(dir, kCursorFile);
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return centre;
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return centre;
    buf[n] = 0;
    Point p;
    if (std::sscanf(buf, "%d %d", &p.x, &p.y) != 2) return centre;
    p.x = std::clamp(p.x, 0, std::max(screenWidth - 1, 0));
    p.y = std::clamp(p.y, 0, std::max(screenHeight - 1, 0));
    return p;
}

Status writePointer(const std::string& dir, Point p) {
    return replaceDesktopFile(joinPath(dir, kCursorFile), std::to_string(p.x) + " " + std::to_string(p.y) + "\n");
}

namespace {

json::Value recordJSON(const desktop::InputRecord& r) {
    json::Value v = json::Value::object();
    if (r.kind == desktop::InputRecord::Kind::Mouse) {
        v["type"] = "mouse";
        v["dx"] = r.dx;
        v["dy"] = r.dy;
        // A DWORD that carries a signed wheel amount: shown signed.
        v["mouseData"] = static_cast<std::int32_t>(r.mouseData);
        v["dwFlags"] = r.flags;
    } else {
        v["type"] = "keyboard";
        v["wVk"] = r.vk;
        v["wScan"] = r.scan;
        v["dwFlags"] = r.flags;
    }
    return v;
}

}  // namespace

desktop::DesktopMetrics Input::Metrics() {
    auto size = screen_.size();
    int w = size ? size->width : 0, h = size ? size->height : 0;
    // One screen: the virtual desktop is the screen.
    return {w, h, 0, 0, w, h};
}

desktop::SubmitResult Input::Submit(std::span<const desktop::InputRecord> records) {
    auto failed = [](const Error& e, int err) {
        return desktop::SubmitResult{0, static_cast<std::uint32_t>(err ? err : EIO), e.message()};
    };
    if (auto made = ensureDesktopDir(dir_); !made) return failed(made.error(), ENOENT);
    // Pointer read-modify-write and the append, one batch at a time
    // across processes.
    auto lock = FileLock::acquire(joinPath(dir_, kInputLock));
    if (!lock) return failed(lock.error(), EIO);

    desktop::DesktopMetrics m = Metrics();
    Point start = readPointer(dir_, m.screenWidth, m.screenHeight);
    Point p = start;
    json::Value list = json::Value::array();
    for (const auto& r : records) {
        list.push_back(recordJSON(r));
        if (r.kind != desktop::InputRecord::Kind::Mouse) continue;
        if ((r.flags & desktop::kMouseAbsoluteMove) == desktop::kMouseAbsoluteMove) {
            p.x = desktop::pixelFromAbsolute(r.dx, m.virtualLeft, m.virtualWidth);
            p.y = desktop::pixelFromAbsolute(r.dy, m.virtualTop, m.virtualHeight);
        } else if (r.flags & desktop::kMouseMove) {
            p.x += r.dx;
            p.y += r.dy;
        }
        p.x = std::clamp(p.x, 0, std::max(m.screenWidth - 1, 0));
        p.y = std::clamp(p.y, 0, std::max(m.screenHeight - 1, 0));
    }
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    json::Value line = json::Value::object();
    line["time"] = now.count();
    line["records"] = std::move(list);
    line["cursor"] = json::Value::object({{"x", p.x}, {"y", p.y}});
    std::string text = json::encode(line) + "\n";

    std::string path = joinPath(dir_, kInputFile);
    posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return failed(pathError("open", path, errno), errno);
    // One write per line: a reader never sees half a batch.
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            return failed(pathError("write", path, err), err);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    fd.reset();
    if (p != start) {
        if (auto st = writePointer(dir_, p); !st) return failed(st.error(), EIO);
    }
    return {records.size(), 0, ""};
}

}  // namespace wendaro::platform::headless
