#include "platform/headless/message_loop.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/headless/desktop_dir.h"
#include "platform/loop_tasks.h"
#include "platform/posix/quit_event.h"
#include "platform/posix/unique_fd.h"

namespace wendaro::platform::headless {

Status runMessageLoop(const std::string& dir, const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    if (auto made = ensureDesktopDir(dir); !made) return fail(made.error().wrap("message loop"));
    posix::UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify) return fail(errnoError("inotify_init1", errno));
    // Renames onto the clipboard's name are our own writes (and those of other
    // processes); IN_CLOSE_WRITE covers a program that writes it in place.
    if (::inotify_add_watch(notify.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return fail(errnoError("inotify_add_watch " + dir, errno));
    auto made = posix::QuitEvent::Open();
    if (!made) return fail(made.error());
    const std::shared_ptr<posix::QuitEvent> loop = std::move(*made);
    if (onReady) onReady(loop);

    LoopTasks tasks;
    // Large enough for many events with names; each read takes whole events.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{notify.get(), POLLIN, 0}, {loop->fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // as on Windows, a failing pump ends the loop without an error
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        for (;;) {
            ssize_t n = ::read(notify.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                bool clipboard = ev->len > 0 && std::string_view(ev->name) == kClipboardFile;
                // Lost events may have hidden a change: report one so the
                // content is looked at again.
                if (ev->mask & IN_Q_OVERFLOW) clipboard = true;
                // One task per change, as the clipboard listener delivers them.
                if (clipboard && callbacks.onClipboard) tasks.start(callbacks.onClipboard);
            }
        }
    }
    tasks.wait();
    return {};
}

}  // namespace wendaro::platform::headless
