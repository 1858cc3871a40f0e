// The tray on a session bus of the test's own (dbus-daemon), with gdbus as
// the panel's calls and a stand-in StatusNotifierWatcher that records what
// registers with it.
#include "platform/x11/tray.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11/message_loop.h"
#include "x_fixture.h"

namespace wendaro::x11test {
namespace {

using platform::TrayCommand;

// A dbus-daemon with the session configuration, listening in a folder of
// its own.
class SessionBus {
public:
    SessionBus() : dir_(std::filesystem::temp_directory_path() / ("wendaro-bus-" + std::to_string(::getpid()) + "-" +
                                                                  std::to_string(counter++))) {
        std::filesystem::create_directories(dir_);
        daemon_ = std::make_unique<Child>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                     "--address=unix:dir=" + dir_.string()},
            environment());
        if (auto line = daemon_->line(10s)) address_ = *line;
    }
    ~SessionBus() {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    const std::string& address() const { return address_; }

    // Runs gdbus against this bus: its output, or nullopt when it failed.
    std::optional<std::string> gdbus(std::vector<std::string> args) const {
        std::vector<std::string> argv{"gdbus", "call", "--address", address_};
        argv.insert(argv.end(), args.begin(), args.end());
        Child child(argv, environment());
        std::string out = child.readAll(10s);
        if (child.wait() != 0) return std::nullopt;
        return out;
    }
    std::optional<std::string> callItem(const std::string& service, const std::string& path,
                                        std::vector<std::string> method) const {
        // "--" ends gdbus's options, so that "-1" is an argument.
        std::vector<std::string> args{"--dest", service, "--object-path", path, "--method", method.front(), "--"};
        args.insert(args.end(), method.begin() + 1, method.end());
        return gdbus(args);
    }

private:
    static std::vector<std::string> environment() {
        std::vector<std::string> env{"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
        if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
        return env;
    }
    static inline std::atomic<int> counter{0};
    std::filesystem::path dir_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// Owns org.kde.StatusNotifierWatcher and keeps every service that registers.
class FakeWatcher {
public:
    explicit FakeWatcher(const std::string& address) {
        DBusError e;
        dbus_error_init(&e);
        conn_ = dbus_connection_open_private(address.c_str(), &e);
        if (!conn_ || !dbus_bus_register(conn_, &e) ||
            dbus_bus_request_name(conn_, "org.kde.StatusNotifierWatcher", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
                DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            ADD_FAILURE() << "watcher: " << (e.message ? e.message : "no name");
            dbus_error_free(&e);
            return;
        }
        dbus_connection_add_filter(conn_, &FakeWatcher::filter, this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_ && dbus_connection_read_write_dispatch(conn_, 20)) {
            }
        });
    }
    ~FakeWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    std::vector<std::string> registered() {
        std::lock_guard lock(mu_);
        return registered_;
    }

private:
    static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* data) {
        auto* self = static_cast<FakeWatcher*>(data);
        const char* service = nullptr;
        if (!dbus_message_is_method_call(m, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem") ||
            !dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        {
            std::lock_guard lock(self->mu_);
            self->registered_.push_back(service);
        }
        if (!dbus_message_get_no_reply(m)) {
            DBusMessage* r = dbus_message_new_method_return(m);
            dbus_connection_send(c, r, nullptr);
            dbus_message_unref(r);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* conn_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> registered_;
};

// The agent's side: the commands the tray reports and the clipboard switch.
struct Agent {
    std::mutex mu;
    std::vector<TrayCommand> commands;
    std::atomic<bool> clipOn{true};
    platform::LoopCallbacks callbacks;

    Agent() {
        callbacks.tooltip = "Velkaro · 剪贴板/文件/观看";
        callbacks.isClipEnabled = [this] { return clipOn.load(); };
        callbacks.onMenuCommand = [this](TrayCommand c) {
            std::lock_guard lock(mu);
            commands.push_back(c);
        };
    }
    std::vector<TrayCommand> seen() {
        std::lock_guard lock(mu);
        return commands;
    }
};

bool contains(const std::optional<std::string>& text, std::string_view part) {
    return text && text->find(part) != std::string::npos;
}

TEST(X11Tray, RegistersWithTheWatcherNowAndWhenOneComes) {
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    Agent agent;
    {
        FakeWatcher watcher(bus.address());
        auto tray = platform::x11::Tray::Open(bus.address(), agent.callbacks);
        ASSERT_TRUE(tray) << tray.error().message();
        EXPECT_TRUE((*tray)->ServiceName().starts_with("org.kde.StatusNotifierItem-"));
        EXPECT_TRUE(eventually([&] { return watcher.registered() == std::vector{(*tray)->ServiceName()}; }));
    }
    // No panel yet: the item waits for one.
    auto tray = platform::x11::Tray::Open(bus.address(), agent.callbacks);
    ASSERT_TRUE(tray) << tray.error().message();
    EXPECT_TRUE(contains(bus.gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                    "--method", "org.freedesktop.DBus.ListNames"}),
                         (*tray)->ServiceName()));
    FakeWatcher later(bus.address());
    EXPECT_TRUE(eventually([&] { return later.registered() == std::vector{(*tray)->ServiceName()}; }));

    auto none = platform::x11::Tray::Open("", agent.callbacks);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no session bus: none named");
    EXPECT_FALSE(platform::x11::Tray::Open("unix:path=/nonexistent/bus", agent.callbacks));
}

TEST(X11Tray, PanelsReadTheItemAndItsMenuAndChooseCommands) {
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    Agent agent;
    auto opened = platform::x11::Tray::Open(bus.address(), agent.callbacks);
    ASSERT_TRUE(opened) << opened.error().message();
    const std::string service = (*opened)->ServiceName();

    auto item = bus.callItem(service, "/StatusNotifierItem",
                             {"org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem"});
    ASSERT_TRUE(item);
    for (const char* want : {"'Title': <'Velkaro'>", "'Status': <'Active'>", "'Category': <'ApplicationStatus'>",
                             "'Menu': <objectpath '/MenuBar'>", "'ItemIsMenu': <false>", "Velkaro · 剪贴板/文件/观看",
                             "'IconPixmap': <[(32, 32, [byte 0x00,"})
        EXPECT_TRUE(contains(item, want)) << want << " in " << *item;
    EXPECT_TRUE(contains(bus.callItem(service, "/StatusNotifierItem",
                                      {"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Id"}),
                         "<'velkaro'>"));
    EXPECT_FALSE(bus.callItem(service, "/StatusNotifierItem",
                              {"org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Nope"}));
    EXPECT_TRUE(contains(bus.callItem(service, "/MenuBar",
                                      {"org.freedesktop.DBus.Properties.Get", "com.canonical.dbusmenu", "Version"}),
                         "<uint32 3>"));
    EXPECT_TRUE(contains(bus.callItem(service, "/StatusNotifierItem", {"org.freedesktop.DBus.Introspectable.Introspect"}),
                         "org.kde.StatusNotifierItem"));

    auto layout = bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.GetLayout", "0", "-1", "[]"});
    ASSERT_TRUE(layout);
    EXPECT_TRUE(contains(layout, "(uint32 1, (0, {'children-display': <'submenu'>}, [<(1001, {'label': <'打开Velkaro客户端'>"))
        << *layout;
    for (const char* want : {"(1002, {'label': <'打开文件接收目录'>", "(1003, {'label': <'暂停剪贴板同步'>",
                             "<(1, {'type': <'separator'>}, @av [])>, <(1004", "(1004, {'label': <'退出Velkaro'>"})
        EXPECT_TRUE(contains(layout, want)) << want << " in " << *layout;

    // The switch changed elsewhere: the menu says so before it shows.
    agent.clipOn = false;
    EXPECT_TRUE(contains(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.AboutToShow", "0"}), "(true,)"));
    EXPECT_TRUE(contains(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.AboutToShow", "0"}), "(false,)"));
    layout = bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.GetLayout", "0", "-1", "[]"});
    EXPECT_TRUE(contains(layout, "(uint32 2, ")) << *layout;
    EXPECT_TRUE(contains(layout, "(1003, {'label': <'恢复剪贴板同步'>")) << *layout;
    EXPECT_TRUE(contains(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.GetGroupProperties", "[1004]", "[]"}),
                         "[(1004, {'label': <'退出Velkaro'>"));

    // Choosing: each menu item's command (one by one or in a group), the
    // icon's click opening the console.
    for (const char* id : {"1003", "1004", "1001", "1002"})
        ASSERT_TRUE(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0"}))
            << id;
    ASSERT_TRUE(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.Event", "1003", "hovered", "<0>", "0"}));
    EXPECT_TRUE(contains(bus.callItem(service, "/MenuBar",
                                      {"com.canonical.dbusmenu.EventGroup",
                                       "[(1002, 'clicked', <0>, uint32 0), (88, 'clicked', <0>, uint32 0)]"}),
                         "([88],)"));
    EXPECT_FALSE(bus.callItem(service, "/MenuBar", {"com.canonical.dbusmenu.Event", "77", "clicked", "<0>", "0"}));
    ASSERT_TRUE(bus.callItem(service, "/StatusNotifierItem", {"org.kde.StatusNotifierItem.Activate", "5", "5"}));
    ASSERT_TRUE(bus.callItem(service, "/StatusNotifierItem", {"org.kde.StatusNotifierItem.ContextMenu", "5", "5"}));
    auto sorted = [](std::vector<TrayCommand> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<TrayCommand> want{TrayCommand::openConsole, TrayCommand::openConsole, TrayCommand::openRecvDir,
                                        TrayCommand::openRecvDir, TrayCommand::toggleClip, TrayCommand::quit};
    EXPECT_TRUE(eventually([&] { return sorted(agent.seen()) == want; })) << agent.seen().size() << " commands";
}

TEST(X11Tray, TheMessageLoopShowsItUnlessHidden) {
    XServer server;
    SessionBus bus;
    ASSERT_FALSE(server.display().empty());
    ASSERT_FALSE(bus.address().empty());
    for (bool hidden : {false, true}) {
        Agent agent;
        agent.callbacks.hideTrayIcon = hidden;
        std::promise<std::shared_ptr<platform::MessageLoop>> ready;
        Status result;
        std::thread loop([&] {
            result = platform::x11::runMessageLoop(server.display(), bus.address(), agent.callbacks,
                                                   [&](std::shared_ptr<platform::MessageLoop> l) { ready.set_value(l); });
        });
        auto handle = ready.get_future().get();
        // The icon is on the bus by the time the loop is ready.
        EXPECT_EQ(contains(bus.gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                      "--method", "org.freedesktop.DBus.ListNames"}),
                           "org.kde.StatusNotifierItem-"),
                  !hidden);
        handle->Quit();
        loop.join();
        EXPECT_TRUE(result);
    }
}

}  // namespace
}  // namespace wendaro::x11test
