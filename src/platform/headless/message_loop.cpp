// The message loop of the headless desktop. Clipboard changes are renames of
// the clipboard file onto its name in the desktop directory (or a program
// writing it in place); inotify reports them and an eventfd carries Quit, both
// waited on in one poll(), so the loop sleeps until something happens.
#ifndef _WIN32

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/headless/desktop_dir.h"
#include "platform/loop_tasks.h"
#include "platform/platform.h"

namespace wendaro::platform {

namespace {

class HeadlessLoop : public MessageLoop {
public:
    explicit HeadlessLoop(int quitFd) : quitFd_(quitFd) {}
    ~HeadlessLoop() override { ::close(quitFd_); }

    void Quit() override {
        std::uint64_t one = 1;
        // The counter only grows; a Quit after the loop ended changes nothing.
        while (::write(quitFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    int quitFd() const { return quitFd_; }

private:
    int quitFd_;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status RunMessageLoop(const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    auto dir = headless::ensureDesktopDir();
    if (!dir) return fail(dir.error().wrap("message loop"));
    Fd notify{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    if (notify.fd < 0) return fail(errnoError("inotify_init1", errno));
    // Renames onto the clipboard's name are our own writes (and those of other
    // processes); IN_CLOSE_WRITE covers a program that writes it in place.
    if (::inotify_add_watch(notify.fd, dir->c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return fail(errnoError("inotify_add_watch " + *dir, errno));
    int quitFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (quitFd < 0) return fail(errnoError("eventfd", errno));
    auto loop = std::make_shared<HeadlessLoop>(quitFd);
    if (onReady) onReady(loop);

    LoopTasks tasks;
    // Large enough for many events with names; each read takes whole events.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        pollfd fds[2] = {{notify.fd, POLLIN, 0}, {loop->quitFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // as on Windows, a failing pump ends the loop without an error
        }
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        for (;;) {
            ssize_t n = ::read(notify.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                bool clipboard = ev->len > 0 && std::string_view(ev->name) == headless::kClipboardFile;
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

}  // namespace wendaro::platform

#endif  // _WIN32
