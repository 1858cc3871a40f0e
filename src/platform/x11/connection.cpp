#include "platform/x11/connection.h"

#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <fmt/format.h>

namespace wendaro::platform::x11 {

namespace {

// The texts of xcb_connection_has_error's codes.
std::string connectionErrorText(int code) {
    switch (code) {
        case XCB_CONN_ERROR: return "socket, pipe or stream error";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR: return "invalid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
        default: return fmt::format("error {}", code);
    }
}

}  // namespace

Result<Connection> Connect(const std::string& display) {
    if (display.empty()) return fail(ErrorKind::invalidInput, "no display: none named");
    int screenNumber = 0;
    UniqueConnection conn(xcb_connect(display.c_str(), &screenNumber));
    if (int code = xcb_connection_has_error(conn.get()); code != 0)
        return fail(ErrorKind::notFound,
                    fmt::format("cannot open display \"{}\": {}", display, connectionErrorText(code)));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0)
        return fail(ErrorKind::notFound, fmt::format("display \"{}\" has no screen {}", display, screenNumber));
    Connection c;
    c.screen = it.data;
    c.root = it.data->root;
    c.conn = std::move(conn);
    return c;
}

Error xcbError(std::string_view what, const xcb_generic_error_t& error) {
    return Error(fmt::format("{}: X error {} (request {}.{})", what, error.error_code, error.major_code,
                             error.minor_code));
}

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c, const std::vector<std::string_view>& names) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (auto name : names)
        cookies.push_back(xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(names.size());
    for (auto cookie : cookies) {
        Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        atoms.push_back(reply ? reply->atom : XCB_NONE);
    }
    return atoms;
}

Status requireExtension(xcb_connection_t* c, xcb_extension_t* extension, std::string_view name) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    if (!data || !data->present) return fail(ErrorKind::notFound, std::string(name) + " extension missing");
    return {};
}

Result<std::uint8_t> initXFixes(xcb_connection_t* c) {
    if (auto st = requireExtension(c, &xcb_xfixes_id, "XFIXES"); !st) return fail(st.error());
    auto version = takeReply("XFixesQueryVersion",
                             xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr), nullptr);
    if (!version) return fail(version.error());
    return xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
}

Result<Bounds> desktopBounds(const Connection& c) {
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    const bool outputs = randr && randr->present;
    // Both questions at once: one round trip fewer per capture.
    const auto geometryCookie = xcb_get_geometry(c.get(), c.root);
    xcb_randr_get_screen_resources_current_cookie_t resourcesCookie{};
    if (outputs) resourcesCookie = xcb_randr_get_screen_resources_current(c.get(), c.root);
    auto geometry = takeReply("GetGeometry", xcb_get_geometry_reply(c.get(), geometryCookie, nullptr), nullptr);
    xcb_generic_error_t* error = nullptr;
    Owned<xcb_randr_get_screen_resources_current_reply_t> resources(
        outputs ? xcb_randr_get_screen_resources_current_reply(c.get(), resourcesCookie, &error) : nullptr);
    Owned<xcb_generic_error_t> ownedError(error);
    if (!geometry) return fail(geometry.error());
    const Bounds root{0, 0, (*geometry)->width, (*geometry)->height};
    if (!resources) return root;

    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
    for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_randr_get_crtc_info(c.get(), crtcs[i], resources->config_timestamp));
    int left = root.width, top = root.height, right = 0, bottom = 0;
    for (auto cookie : cookies) {
        Owned<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(c.get(), cookie, &error));
        Owned<xcb_generic_error_t> infoError(error);
        // A CRTC without a mode drives no monitor.
        if (!info || info->mode == XCB_NONE || info->width == 0 || info->height == 0) continue;
        left = std::min<int>(left, info->x);
        top = std::min<int>(top, info->y);
        right = std::max<int>(right, info->x + info->width);
        bottom = std::max<int>(bottom, info->y + info->height);
    }
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, root.width);
    bottom = std::min(bottom, root.height);
    if (right <= left || bottom <= top) return root;
    return Bounds{left, top, right - left, bottom - top};
}

}  // namespace wendaro::platform::x11
