#include "platform/x11/message_loop.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <cerrno>
#include <cstdint>

#include "platform/loop_tasks.h"
#include "platform/posix/quit_event.h"
#include "platform/posix/unique_fd.h"
#include "platform/x11/connection.h"
#include "platform/x11/tray.h"

namespace wendaro::platform::x11 {

Status runMessageLoop(const std::string& display, const std::string& sessionBus, const LoopCallbacks& callbacks,
                      const std::function<void(std::shared_ptr<MessageLoop>)>& onReady) {
    auto connection = Connect(display);
    if (!connection) return fail(connection.error());
    xcb_connection_t* c = connection->get();
    auto xfixesEvent = initXFixes(c);
    if (!xfixesEvent) return fail(xfixesEvent.error());
    const std::uint8_t selectionNotify = *xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY;
    const xcb_atom_t clipboard = internAtoms(c, {"CLIPBOARD"}).front();
    if (clipboard == XCB_NONE) return fail(Error(ErrorKind::io, "InternAtom: no reply"));

    // XFixes reports to a window of ours; it is never shown.
    const xcb_window_t window = xcb_generate_id(c);
    Owned<xcb_generic_error_t> created(xcb_request_check(
        c, xcb_create_window_checked(c, 0, window, connection->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                                     XCB_COPY_FROM_PARENT, 0, nullptr)));
    if (created) return fail(xcbError("CreateWindow", *created));
    Owned<xcb_generic_error_t> selected(xcb_request_check(
        c, xcb_xfixes_select_selection_input_checked(c, window, clipboard,
                                                     XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                         XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                         XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE)));
    if (selected) return fail(xcbError("XFixesSelectSelectionInput", *selected));

    auto made = posix::QuitEvent::Open();
    if (!made) return fail(made.error());
    const std::shared_ptr<posix::QuitEvent> loop = std::move(*made);
    std::unique_ptr<Tray> tray;
    if (!callbacks.hideTrayIcon && !sessionBus.empty()) {
        if (auto opened = Tray::Open(sessionBus, callbacks)) tray = std::move(*opened);
    }
    if (onReady) onReady(loop);

    LoopTasks tasks;
    Status result;
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        while (Owned<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            // One task per change, as the clipboard listener delivers them.
            if ((event->response_type & 0x7F) == selectionNotify && callbacks.onClipboard)
                tasks.start(callbacks.onClipboard);
        }
        if (xcb_connection_has_error(c)) {
            result = fail(Error(ErrorKind::io, "X connection lost"));
            break;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {loop->fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;  // as on Windows, a failing pump ends the loop without an error
        }
        if (fds[1].revents) break;
    }
    tray.reset();
    tasks.wait();
    xcb_destroy_window(c, window);
    xcb_flush(c);
    return result;
}

}  // namespace wendaro::platform::x11
