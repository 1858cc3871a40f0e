// What every part of the X11 desktop needs from xcb: an owned connection to
// one named display (never the environment's choice), owned replies, atoms,
// extension checks, X errors as Error values and the desktop's bounds. The
// xcb types stay inside platform/x11.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wendaro::platform::x11 {

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using UniqueConnection = std::unique_ptr<xcb_connection_t, Disconnect>;

// xcb hands out replies, errors and events allocated with malloc.
struct FreeXcb {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeXcb>;

// A connection and the screen it opened on.
struct Connection {
    UniqueConnection conn;
    xcb_screen_t* screen = nullptr;  // owned by the connection's setup data
    xcb_window_t root = XCB_NONE;

    xcb_connection_t* get() const { return conn.get(); }
};

// Connects to the display named (":1", "/tmp/.X11-unix/X1", "host:0"); an
// empty name is refused instead of falling back to $DISPLAY, so that only
// the display chosen reaches here.
Result<Connection> Connect(const std::string& display);

// "what: X error <code> (request <major>.<minor>)".
Error xcbError(std::string_view what, const xcb_generic_error_t& error);

// The reply of a request as an owned pointer, or its X error; "what: no
// reply" when the connection broke.
template <class T>
Result<Owned<T>> takeReply(std::string_view what, T* reply, xcb_generic_error_t* error) {
    Owned<xcb_generic_error_t> owned(error);
    if (reply) return Owned<T>(reply);
    if (owned) return fail(xcbError(what, *owned));
    return fail(Error(ErrorKind::io, std::string(what) + ": no reply"));
}

// The atoms of the names, interned in one round trip; XCB_NONE for those
// the server did not answer.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c, const std::vector<std::string_view>& names);

// Fails with "<name> extension missing" when the server lacks it.
Status requireExtension(xcb_connection_t* c, xcb_extension_t* extension, std::string_view name);

// Makes XFixes 5 usable on c (its version must be asked before any other
// request of it); returns the extension's first event code.
Result<std::uint8_t> initXFixes(xcb_connection_t* c);

// One rectangle of the root window.
struct Bounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Bounds&) const = default;
};

// The smallest rectangle around every active output of the screen, as
// RandR reports them (all monitors as one desktop), clipped to the root
// window; the root window itself when RandR is missing or shows no output.
Result<Bounds> desktopBounds(const Connection& c);

}  // namespace wendaro::platform::x11
