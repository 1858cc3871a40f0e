// A stand-in clipboard manager for the display named in DISPLAY: it owns
// CLIPBOARD_MANAGER and, when a client asks it to save (target
// SAVE_TARGETS), copies the clipboard's text and serves it from then on as
// the clipboard's new owner. It prints "ready" once it owns the manager
// selection, then for each save "saved " and the text as a JSON string; a
// save it cannot make is refused, and with the argument "refuse" every save
// is. Runs until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "platform/x11/clipboard.h"
#include "platform/x11/connection.h"

using namespace wendaro;
using namespace wendaro::platform::x11;

namespace {

int die(const std::string& why) {
    std::fprintf(stderr, "clip_manager: %s\n", why.c_str());
    return 1;
}

// Copies the clipboard's text into our own clipboard connection, which then
// owns the selection and serves it.
Result<std::string> save(Clipboard& clipboard) {
    auto snap = clipboard.ReadSnapshot();
    if (!snap) return fail(snap.error());
    if (snap->Type != desktop::ContentText) return fail("no text on the clipboard");
    if (auto seq = clipboard.WriteText(snap->Text); !seq) return fail(seq.error());
    return snap->Text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool refuseAll = argc > 1 && std::string(argv[1]) == "refuse";
    const char* display = std::getenv("DISPLAY");
    if (!display) return die("DISPLAY not set");
    auto clipboard = Clipboard::Open(display);
    if (!clipboard) return die(clipboard.error().message());
    auto connection = Connect(display);
    if (!connection) return die(connection.error().message());
    xcb_connection_t* c = connection->get();
    const auto atoms = internAtoms(c, {"CLIPBOARD_MANAGER", "SAVE_TARGETS"});
    const xcb_atom_t manager = atoms[0], saveTargets = atoms[1];
    if (manager == XCB_NONE || saveTargets == XCB_NONE) return die("InternAtom: no reply");

    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
    auto owner = takeReply("GetSelectionOwner",
                           xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr), nullptr);
    if (!owner) return die(owner.error().message());
    if ((*owner)->owner != window) return die("another manager runs");
    std::printf("ready\n");
    std::fflush(stdout);

    while (Owned<xcb_generic_event_t> event{xcb_wait_for_event(c)}) {
        if ((event->response_type & 0x7F) != XCB_SELECTION_REQUEST) continue;
        const auto& request = *reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
        xcb_selection_notify_event_t answer{};
        answer.response_type = XCB_SELECTION_NOTIFY;
        answer.time = request.time;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.property = XCB_NONE;
        if (request.selection == manager && request.target == saveTargets && refuseAll) {
            std::printf("refused\n");
            std::fflush(stdout);
        } else if (request.selection == manager && request.target == saveTargets) {
            if (auto text = save(**clipboard)) {
                // The reply's property, empty, says the save is done.
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM,
                                    32, 0, nullptr);
                answer.property = request.property;
                std::printf("saved %s\n", json::encode(*text).c_str());
            } else {
                std::fprintf(stderr, "clip_manager: %s\n", text.error().message().c_str());
            }
            std::fflush(stdout);
        }
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
        xcb_flush(c);
    }
    return die("the display went away");
}
