#include "platform/x11/tray.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <vector>

#include "platform/loop_tasks.h"
#include "platform/posix/unique_fd.h"
#include "platform/tray_menu.h"

namespace wendaro::platform::x11 {

namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kTitle[] = "Velkaro";
// The separator's menu item; commands use their own numbers.
constexpr std::int32_t kSeparatorId = 1;
constexpr int kIconSide = 32;

// Each tray of this process claims a name of its own.
std::atomic<int> trayCount{0};

Error dbusError(std::string_view what, DBusError& e) {
    Error error(ErrorKind::io, fmt::format("{}: {}", what, e.message ? e.message : "failed"));
    dbus_error_free(&e);
    return error;
}

// Appends values to a message, one container level per object.
class Writer {
public:
    explicit Writer(DBusMessage* m) { dbus_message_iter_init_append(m, &it_); }
    Writer(Writer& parent, int type, const char* signature) : parent_(&parent.it_) {
        dbus_message_iter_open_container(parent_, type, signature, &it_);
    }
    ~Writer() {
        if (parent_) dbus_message_iter_close_container(parent_, &it_);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void str(std::string_view s) {
        const std::string copy(s);
        const char* p = copy.c_str();
        dbus_message_iter_append_basic(&it_, DBUS_TYPE_STRING, &p);
    }
    void path(const char* p) { dbus_message_iter_append_basic(&it_, DBUS_TYPE_OBJECT_PATH, &p); }
    void i32(std::int32_t v) { dbus_message_iter_append_basic(&it_, DBUS_TYPE_INT32, &v); }
    void u32(std::uint32_t v) { dbus_message_iter_append_basic(&it_, DBUS_TYPE_UINT32, &v); }
    void boolean(bool b) {
        dbus_bool_t v = b;
        dbus_message_iter_append_basic(&it_, DBUS_TYPE_BOOLEAN, &v);
    }
    void bytes(const std::vector<unsigned char>& b) {
        Writer array(*this, DBUS_TYPE_ARRAY, "y");
        const unsigned char* p = b.data();
        dbus_message_iter_append_fixed_array(&array.it_, DBUS_TYPE_BYTE, &p, static_cast<int>(b.size()));
    }
    // A variant of the signature, its value written by fill.
    template <class Fill>
    void variant(const char* signature, Fill fill) {
        Writer v(*this, DBUS_TYPE_VARIANT, signature);
        fill(v);
    }

private:
    DBusMessageIter it_{};
    DBusMessageIter* parent_ = nullptr;
};

// The icon: a blue rounded square with a white sheet on it, as ARGB32 in
// network byte order.
std::vector<unsigned char> iconPixels() {
    std::vector<unsigned char> p;
    p.reserve(kIconSide * kIconSide * 4);
    for (int y = 0; y < kIconSide; ++y)
        for (int x = 0; x < kIconSide; ++x) {
            const int dx = std::min(x, kIconSide - 1 - x), dy = std::min(y, kIconSide - 1 - y);
            const bool corner = dx < 4 && dy < 4 && (4 - dx) * (4 - dx) + (4 - dy) * (4 - dy) > 16;
            const bool sheet = x >= 9 && x < 23 && y >= 7 && y < 26;
            const unsigned char a = corner ? 0 : 255;
            const unsigned char r = sheet ? 255 : 0x2D, g = sheet ? 255 : 0x6C, b = sheet ? 255 : 0xDF;
            p.insert(p.end(), {a, r, g, b});
        }
    return p;
}

std::optional<TrayCommand> commandOf(std::int32_t id) {
    for (const auto& item : TrayMenu(true))
        if (static_cast<std::int32_t>(item.command) == id) return item.command;
    return std::nullopt;
}

constexpr char kItemIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
 </interface>
</node>
)xml";

constexpr char kMenuIntrospection[] = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/><arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>
  <method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/><arg type="u" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>
  <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
 </interface>
</node>
)xml";

}  // namespace

struct Tray::State {
    State(const LoopCallbacks& cb, DBusConnection* c, std::string name, posix::UniqueFd stopFd)
        : callbacks(cb), conn(c), service(std::move(name)), stop(std::move(stopFd)), clipOn(clipEnabled()) {}

    const LoopCallbacks& callbacks;
    DBusConnection* const conn;
    const std::string service;
    const posix::UniqueFd stop;
    std::vector<DBusWatch*> watches;  // the bus thread's
    std::uint32_t revision = 1;
    bool clipOn;  // what the menu showed last
    LoopTasks tasks;
    std::thread thread;

    bool clipEnabled() const { return !callbacks.isClipEnabled || callbacks.isClipEnabled(); }

    void run();
    void registerItem();
    void command(TrayCommand c) {
        if (callbacks.onMenuCommand) tasks.start([cb = callbacks.onMenuCommand, c] { cb(c); });
    }
    void send(DBusMessage* m) {
        if (!m) return;
        dbus_connection_send(conn, m, nullptr);
        dbus_message_unref(m);
    }

    DBusHandlerResult item(DBusMessage* m);
    DBusHandlerResult menu(DBusMessage* m);
    bool itemValue(Writer& w, std::string_view name) const;
    bool menuValue(Writer& w, std::string_view name) const;
    void menuItem(Writer& w, std::int32_t id, bool withChildren) const;
    void itemProperties(Writer& w, std::int32_t id) const;
    bool refreshLabels();
    using Value = bool (State::*)(Writer&, std::string_view) const;
    DBusHandlerResult properties(DBusMessage* m, const char* iface, Value value, const char* const* names);
    DBusHandlerResult introspect(DBusMessage* m, const char* xml);
};

namespace {

constexpr const char* kItemProperties[] = {"Category", "Id",         "Title",   "Status",     "WindowId",
                                           "IconName", "IconPixmap", "ToolTip", "ItemIsMenu", "Menu",
                                           nullptr};
constexpr const char* kMenuProperties[] = {"Version", "TextDirection", "Status", "IconThemePath", nullptr};

DBusHandlerResult onItem(DBusConnection*, DBusMessage* m, void* state) {
    return static_cast<Tray::State*>(state)->item(m);
}
DBusHandlerResult onMenu(DBusConnection*, DBusMessage* m, void* state) {
    return static_cast<Tray::State*>(state)->menu(m);
}

DBusHandlerResult onSignal(DBusConnection*, DBusMessage* m, void* data) {
    auto* state = static_cast<Tray::State*>(data);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    if (dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &before, DBUS_TYPE_STRING, &after,
                              DBUS_TYPE_INVALID) &&
        std::strcmp(name, kWatcher) == 0 && after[0] != '\0')
        state->registerItem();  // a panel came (back)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

dbus_bool_t addWatch(DBusWatch* w, void* state) {
    static_cast<Tray::State*>(state)->watches.push_back(w);
    return TRUE;
}
void removeWatch(DBusWatch* w, void* state) { std::erase(static_cast<Tray::State*>(state)->watches, w); }
void toggleWatch(DBusWatch*, void*) {}  // the loop asks each watch whether it is enabled

bool listed(const char* const* names, std::string_view name) {
    for (const char* const* n = names; *n; ++n)
        if (name == *n) return true;
    return false;
}

}  // namespace

void Tray::State::registerItem() {
    DBusMessage* m = dbus_message_new_method_call(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
    if (!m) return;
    Writer(m).str(service);
    // Without a watcher on the bus nobody answers; its arrival registers again.
    dbus_message_set_no_reply(m, TRUE);
    send(m);
}

bool Tray::State::itemValue(Writer& w, std::string_view name) const {
    auto text = [&](std::string_view value) { w.variant("s", [&](Writer& v) { v.str(value); }); };
    if (name == "Category") {
        text("ApplicationStatus");
    } else if (name == "Id") {
        text("velkaro");
    } else if (name == "Title") {
        text(kTitle);
    } else if (name == "Status") {
        text("Active");
    } else if (name == "IconName") {
        text("");  // the pixmap instead, the same in every theme
    } else if (name == "WindowId") {
        w.variant("i", [](Writer& v) { v.i32(0); });
    } else if (name == "ItemIsMenu") {
        w.variant("b", [](Writer& v) { v.boolean(false); });
    } else if (name == "Menu") {
        w.variant("o", [](Writer& v) { v.path(kMenuPath); });
    } else if (name == "IconPixmap") {
        w.variant("a(iiay)", [](Writer& v) {
            Writer list(v, DBUS_TYPE_ARRAY, "(iiay)");
            Writer icon(list, DBUS_TYPE_STRUCT, nullptr);
            icon.i32(kIconSide);
            icon.i32(kIconSide);
            icon.bytes(iconPixels());
        });
    } else if (name == "ToolTip") {
        w.variant("(sa(iiay)ss)", [&](Writer& v) {
            Writer tip(v, DBUS_TYPE_STRUCT, nullptr);
            tip.str("");
            { Writer noIcon(tip, DBUS_TYPE_ARRAY, "(iiay)"); }
            tip.str(callbacks.tooltip.empty() ? kTitle : callbacks.tooltip);
            tip.str("");
        });
    } else {
        return false;
    }
    return true;
}

bool Tray::State::menuValue(Writer& w, std::string_view name) const {
    if (name == "Version") {
        w.variant("u", [](Writer& v) { v.u32(3); });
    } else if (name == "TextDirection") {
        w.variant("s", [](Writer& v) { v.str("ltr"); });
    } else if (name == "Status") {
        w.variant("s", [](Writer& v) { v.str("normal"); });
    } else if (name == "IconThemePath") {
        w.variant("as", [](Writer& v) { Writer none(v, DBUS_TYPE_ARRAY, "s"); });
    } else {
        return false;
    }
    return true;
}

DBusHandlerResult Tray::State::introspect(DBusMessage* m, const char* xml) {
    DBusMessage* r = dbus_message_new_method_return(m);
    Writer(r).str(xml);
    send(r);
    return DBUS_HANDLER_RESULT_HANDLED;
}

DBusHandlerResult Tray::State::properties(DBusMessage* m, const char* iface, Value value, const char* const* names) {
    const char *asked = nullptr, *name = nullptr;
    if (dbus_message_is_method_call(m, DBUS_INTERFACE_PROPERTIES, "GetAll") &&
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_INVALID)) {
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            Writer dict(w, DBUS_TYPE_ARRAY, "{sv}");
            if (std::strcmp(asked, iface) == 0)
                for (const char* const* n = names; *n; ++n) {
                    Writer entry(dict, DBUS_TYPE_DICT_ENTRY, nullptr);
                    entry.str(*n);
                    (this->*value)(entry, *n);
                }
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, DBUS_INTERFACE_PROPERTIES, "Get") &&
        dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &asked, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        if (std::strcmp(asked, iface) != 0 || !listed(names, name)) {
            send(dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_PROPERTY, name));
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            (this->*value)(w, name);
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, DBUS_INTERFACE_PROPERTIES, "Set")) {
        send(dbus_message_new_error(m, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only"));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

DBusHandlerResult Tray::State::item(DBusMessage* m) {
    if (dbus_message_is_method_call(m, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"))
        return introspect(m, kItemIntrospection);
    if (auto handled = properties(m, kItemInterface, &State::itemValue, kItemProperties);
        handled == DBUS_HANDLER_RESULT_HANDLED)
        return handled;
    const bool activate = dbus_message_is_method_call(m, kItemInterface, "Activate");
    if (activate || dbus_message_is_method_call(m, kItemInterface, "SecondaryActivate") ||
        dbus_message_is_method_call(m, kItemInterface, "ContextMenu") ||
        dbus_message_is_method_call(m, kItemInterface, "Scroll")) {
        // A click on the icon opens the console; the menu comes through
        // dbusmenu, and the rest does nothing.
        if (activate) command(TrayCommand::openConsole);
        send(dbus_message_new_method_return(m));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Tray::State::itemProperties(Writer& w, std::int32_t id) const {
    Writer dict(w, DBUS_TYPE_ARRAY, "{sv}");
    auto entry = [&](std::string_view key, auto fill, const char* signature) {
        Writer e(dict, DBUS_TYPE_DICT_ENTRY, nullptr);
        e.str(key);
        e.variant(signature, fill);
    };
    if (id == 0) {
        entry("children-display", [](Writer& v) { v.str("submenu"); }, "s");
        return;
    }
    if (id == kSeparatorId) {
        entry("type", [](Writer& v) { v.str("separator"); }, "s");
        return;
    }
    for (const auto& item : TrayMenu(clipOn))
        if (static_cast<std::int32_t>(item.command) == id) {
            entry("label", [&](Writer& v) { v.str(item.label); }, "s");
            entry("enabled", [](Writer& v) { v.boolean(true); }, "b");
            entry("visible", [](Writer& v) { v.boolean(true); }, "b");
        }
}

void Tray::State::menuItem(Writer& w, std::int32_t id, bool withChildren) const {
    Writer node(w, DBUS_TYPE_STRUCT, nullptr);
    node.i32(id);
    itemProperties(node, id);
    Writer children(node, DBUS_TYPE_ARRAY, "v");
    if (id != 0 || !withChildren) return;
    for (const auto& item : TrayMenu(clipOn)) {
        if (item.separatorBefore) children.variant("(ia{sv}av)", [&](Writer& v) { menuItem(v, kSeparatorId, false); });
        children.variant("(ia{sv}av)",
                         [&](Writer& v) { menuItem(v, static_cast<std::int32_t>(item.command), false); });
    }
}

bool Tray::State::refreshLabels() {
    const bool now = clipEnabled();
    if (now == clipOn) return false;
    clipOn = now;
    ++revision;
    DBusMessage* s = dbus_message_new_signal(kMenuPath, kMenuInterface, "LayoutUpdated");
    if (s) {
        Writer w(s);
        w.u32(revision);
        w.i32(0);
    }
    send(s);
    return true;
}

DBusHandlerResult Tray::State::menu(DBusMessage* m) {
    if (dbus_message_is_method_call(m, DBUS_INTERFACE_INTROSPECTABLE, "Introspect"))
        return introspect(m, kMenuIntrospection);
    if (auto handled = properties(m, kMenuInterface, &State::menuValue, kMenuProperties);
        handled == DBUS_HANDLER_RESULT_HANDLED)
        return handled;
    auto known = [](std::int32_t id) { return id == 0 || id == kSeparatorId || commandOf(id).has_value(); };
    DBusMessageIter args;
    const bool hasArgs = dbus_message_iter_init(m, &args);
    auto firstInt = [&]() -> std::optional<std::int32_t> {
        if (!hasArgs || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_INT32) return std::nullopt;
        std::int32_t v = 0;
        dbus_message_iter_get_basic(&args, &v);
        return v;
    };
    // Ids of an "ai" argument at the iterator.
    auto ids = [](DBusMessageIter* it) {
        std::vector<std::int32_t> list;
        if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY) return list;
        DBusMessageIter items;
        dbus_message_iter_recurse(it, &items);
        while (dbus_message_iter_get_arg_type(&items) == DBUS_TYPE_INT32) {
            std::int32_t v = 0;
            dbus_message_iter_get_basic(&items, &v);
            list.push_back(v);
            dbus_message_iter_next(&items);
        }
        return list;
    };

    if (dbus_message_is_method_call(m, kMenuInterface, "GetLayout")) {
        const auto parent = firstInt();
        if (!parent || !known(*parent)) {
            send(dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown menu item"));
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        refreshLabels();
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            w.u32(revision);
            menuItem(w, *parent, true);
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "GetGroupProperties")) {
        const auto list = hasArgs ? ids(&args) : std::vector<std::int32_t>{};
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            Writer all(w, DBUS_TYPE_ARRAY, "(ia{sv})");
            for (std::int32_t id : list) {
                if (!known(id)) continue;
                Writer one(all, DBUS_TYPE_STRUCT, nullptr);
                one.i32(id);
                itemProperties(one, id);
            }
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "Event")) {
        const auto id = firstInt();
        const char* event = nullptr;
        if (id && dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&args, &event);
        if (!id || !known(*id)) {
            send(dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "unknown menu item"));
            return DBUS_HANDLER_RESULT_HANDLED;
        }
        if (event && std::strcmp(event, "clicked") == 0)
            if (auto c = commandOf(*id)) command(*c);
        send(dbus_message_new_method_return(m));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShow")) {
        const bool changed = refreshLabels();
        DBusMessage* r = dbus_message_new_method_return(m);
        Writer(r).boolean(changed);
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "AboutToShowGroup")) {
        const bool changed = refreshLabels();
        const auto list = hasArgs ? ids(&args) : std::vector<std::int32_t>{};
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            {
                Writer updates(w, DBUS_TYPE_ARRAY, "i");
                if (changed) updates.i32(0);
            }
            Writer errors(w, DBUS_TYPE_ARRAY, "i");
            for (std::int32_t id : list)
                if (!known(id)) errors.i32(id);
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "EventGroup")) {
        // a(isvu): the item, the event, its data and time, for each event.
        std::vector<std::int32_t> unknown;
        DBusMessageIter events;
        if (hasArgs && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            dbus_message_iter_recurse(&args, &events);
            while (dbus_message_iter_get_arg_type(&events) == DBUS_TYPE_STRUCT) {
                DBusMessageIter fields;
                dbus_message_iter_recurse(&events, &fields);
                std::int32_t id = 0;
                const char* event = "";
                if (dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_INT32) {
                    dbus_message_iter_get_basic(&fields, &id);
                    if (dbus_message_iter_next(&fields) && dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_STRING)
                        dbus_message_iter_get_basic(&fields, &event);
                }
                if (!known(id))
                    unknown.push_back(id);
                else if (auto c = commandOf(id); c && std::strcmp(event, "clicked") == 0)
                    command(*c);
                dbus_message_iter_next(&events);
            }
        }
        DBusMessage* r = dbus_message_new_method_return(m);
        {
            Writer w(r);
            Writer errors(w, DBUS_TYPE_ARRAY, "i");
            for (std::int32_t id : unknown) errors.i32(id);
        }
        send(r);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_is_method_call(m, kMenuInterface, "GetProperty")) {
        send(dbus_message_new_error(m, DBUS_ERROR_NOT_SUPPORTED, "use GetGroupProperties"));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Tray::State::run() {
    std::vector<pollfd> fds;
    std::vector<DBusWatch*> polled;
    for (;;) {
        fds.assign(1, {stop.get(), POLLIN, 0});
        polled.clear();
        for (DBusWatch* w : watches) {
            if (!dbus_watch_get_enabled(w)) continue;
            const unsigned flags = dbus_watch_get_flags(w);
            short events = 0;
            if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
            fds.push_back({dbus_watch_get_unix_fd(w), events, 0});
            polled.push_back(w);
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            const short got = fds[i + 1].revents;
            // Handling one watch may remove others.
            if (!got || std::find(watches.begin(), watches.end(), polled[i]) == watches.end()) continue;
            unsigned flags = 0;
            if (got & POLLIN) flags |= DBUS_WATCH_READABLE;
            if (got & POLLOUT) flags |= DBUS_WATCH_WRITABLE;
            if (got & POLLERR) flags |= DBUS_WATCH_ERROR;
            if (got & POLLHUP) flags |= DBUS_WATCH_HANGUP;
            dbus_watch_handle(polled[i], flags);
        }
        while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        dbus_connection_flush(conn);
        if (!dbus_connection_get_is_connected(conn)) return;
    }
}

Result<std::unique_ptr<Tray>> Tray::Open(const std::string& busAddress, const LoopCallbacks& callbacks) {
    if (busAddress.empty()) return fail(ErrorKind::invalidInput, "no session bus: none named");
    dbus_threads_init_default();
    DBusError e;
    dbus_error_init(&e);
    DBusConnection* conn = dbus_connection_open_private(busAddress.c_str(), &e);
    if (!conn) return fail(dbusError("session bus", e));
    // Everything below that fails closes the connection again.
    auto closing = [conn](Error error) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return std::unexpected<Error>(std::move(error));
    };
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    if (!dbus_bus_register(conn, &e)) return closing(dbusError("session bus", e));
    const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++trayCount);
    const int owned = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
        return closing(dbus_error_is_set(&e) ? dbusError("RequestName " + name, e)
                                             : Error(ErrorKind::exists, "RequestName " + name + ": taken"));
    dbus_bus_add_match(conn,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       &e);
    if (dbus_error_is_set(&e)) return closing(dbusError("AddMatch", e));
    posix::UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!stop) return closing(errnoError("eventfd", errno));

    auto state = std::make_unique<State>(callbacks, conn, name, std::move(stop));
    static const DBusObjectPathVTable itemTable{nullptr, &onItem, nullptr, nullptr, nullptr, nullptr};
    static const DBusObjectPathVTable menuTable{nullptr, &onMenu, nullptr, nullptr, nullptr, nullptr};
    if (!dbus_connection_register_object_path(conn, kItemPath, &itemTable, state.get()) ||
        !dbus_connection_register_object_path(conn, kMenuPath, &menuTable, state.get()) ||
        !dbus_connection_add_filter(conn, &onSignal, state.get(), nullptr) ||
        !dbus_connection_set_watch_functions(conn, &addWatch, &removeWatch, &toggleWatch, state.get(), nullptr))
        return closing(Error(ErrorKind::io, "session bus: out of memory"));
    state->registerItem();
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<Tray>(new Tray(std::move(state)));
}

Tray::Tray(std::unique_ptr<State> state) : state_(std::move(state)) {}

Tray::~Tray() {
    std::uint64_t one = 1;
    while (::write(state_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    state_->thread.join();
    state_->tasks.wait();
    dbus_connection_close(state_->conn);
    dbus_connection_unref(state_->conn);
}

const std::string& Tray::ServiceName() const { return state_->service; }

}  // namespace wendaro::platform::x11
