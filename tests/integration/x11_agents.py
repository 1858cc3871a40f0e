"""Agents on X displays of the test's own: the X11 desktop chosen and used
end to end, with xclip, xdotool, a Tk window, djpeg, a session bus and a
stand-in tray host as the real counterparts."""
import json
import os
import socket
import subprocess
import time
import unittest

from agent import BIN, Agent, Home, curl, free_port
from xsession import SYSTEM_PYTHON, SessionBus, XServer, client_env, jpeg_pixels, near, png, png_pixels

TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(os.path.dirname(__file__), "../../build/tools")
TOKEN_HEADER = "X-Sync-Token: tok"
RED = (255, 0, 0)


def api(agent, path, *args):
    return curl(agent.base + path, "-H", TOKEN_HEADER, *args)


def health(agent):
    status, _, body = api(agent, "/api/health")
    assert status == 200, body
    return json.loads(body)


def sent(agent):
    """The clipboard pushes the agent reports in its status events."""
    status, _, body = curl("http://127.0.0.1:%d/ui/status" % agent.ui_port)
    assert status == 200, body
    return [e for e in json.loads(body)["events"] if e["direction"] == "send"]


def eventually(cond, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.02)
    return cond()


class ChoiceTest(unittest.TestCase):
    """Which desktop the agent takes, as its health shows: the X screen's
    size from RandR, or the headless picture's."""

    @classmethod
    def setUpClass(cls):
        cls.x = XServer("1280x720x24")

    @classmethod
    def tearDownClass(cls):
        cls.x.stop()

    def start(self, env):
        home = Home()
        self.addCleanup(home.cleanup)
        agent = Agent(home, extra_env=dict({"WENDARO_HEADLESS_SCREEN": "640x480"}, **env))
        self.addCleanup(agent.stop)
        return agent

    def test_choice(self):
        # The last column: whether the log says the display was not used.
        cases = [
            ("a display that answers", {"DISPLAY": self.x.display}, (1280, 720), False),
            ("forced x11", {"DISPLAY": self.x.display, "WENDARO_DESKTOP": "x11"}, (1280, 720), False),
            ("no display", {}, (640, 480), False),
            ("a dead display", {"DISPLAY": ":65532"}, (640, 480), True),
            ("forced headless beside a display", {"DISPLAY": self.x.display, "WENDARO_DESKTOP": "headless"},
             (640, 480), False),
        ]
        for name, env, size, fell_back in cases:
            with self.subTest(name):
                agent = self.start(env)
                info = health(agent.wait_ready())
                self.assertEqual((info["screen_w"], info["screen_h"]), size)
                self.assertEqual("未能使用图形桌面，改用无界面桌面: x11: " in agent.stderr(), fell_back,
                                 agent.stderr())

    def test_forced_x11_without_a_display(self):
        for env, why in [({}, "no display: DISPLAY not set"),
                         ({"DISPLAY": ":65532"},
                          'cannot open display ":65532": socket, pipe or stream error')]:
            agent = self.start(dict(env, WENDARO_DESKTOP="x11"))
            self.assertEqual(agent.proc.wait(timeout=10), 1)
            self.assertEqual(agent.stderr(), 'error: desktop backend "x11": %s\n' % why)

    def test_a_display_that_never_answers(self):
        # A server that takes connections and says nothing, on the abstract
        # socket X clients try first (private to this network namespace).
        with socket.socket(socket.AF_UNIX) as silent:
            silent.bind("\0/tmp/.X11-unix/X65530")
            silent.listen(8)
            started = time.time()
            info = health(self.start({"DISPLAY": ":65530"}).wait_ready())
            self.assertEqual((info["screen_w"], info["screen_h"]), (640, 480))
            self.assertLess(time.time() - started, 5)
            agent = self.start({"DISPLAY": ":65530", "WENDARO_DESKTOP": "x11"})
            self.assertEqual(agent.proc.wait(timeout=10), 1)
            self.assertEqual(agent.stderr(), 'error: desktop backend "x11": display ":65530" does not answer\n')


class ClipboardSyncTest(unittest.TestCase):
    """Two agents on two displays, each the other's peer."""

    @classmethod
    def setUpClass(cls):
        cls.xa, cls.xb = XServer("640x480x24"), XServer("640x480x24")
        cls.home_a, cls.home_b = Home(), Home()
        port_a, port_b = free_port(), free_port()
        cls.a = Agent(cls.home_a, "-peer", "127.0.0.1:%d" % port_b, listen=port_a,
                      extra_env={"DISPLAY": cls.xa.display}).wait_ready()
        cls.b = Agent(cls.home_b, "-peer", "127.0.0.1:%d" % port_a, listen=port_b,
                      extra_env={"DISPLAY": cls.xb.display}).wait_ready()

    @classmethod
    def tearDownClass(cls):
        for agent in (cls.a, cls.b):
            agent.stop()
        for x in (cls.xa, cls.xb):
            x.stop()
        cls.home_a.cleanup()
        cls.home_b.cleanup()

    def wait_clipboard(self, x, want, target="UTF8_STRING", decode=lambda data: data):
        def read():
            try:
                return decode(x.clipboard(target)) == want
            except AssertionError:  # nobody owns the selection yet, or not that target
                return False
        self.assertTrue(eventually(read), "the clipboard of %s never held %r" % (x.display, want))

    def assert_no_echo(self, source, target, source_sent, target_sent):
        """After a copy on source reached target: one push from source,
        none back from target, also a moment later."""
        time.sleep(1)
        self.assertEqual(len(sent(source)), source_sent + 1)
        self.assertEqual(len(sent(target)), target_sent)

    def test_text_both_ways(self):
        for source, target, text in [((self.xa, self.a), (self.xb, self.b), "从A复制 text α"),
                                     ((self.xb, self.b), (self.xa, self.a), "back from B, 第二段\n")]:
            before = len(sent(source[1])), len(sent(target[1]))
            source[0].copy(text.encode())
            self.wait_clipboard(target[0], text.encode())
            self.assert_no_echo(source[1], target[1], *before)
            # The source's clipboard is still the copy it made.
            self.assertEqual(source[0].clipboard(), text.encode())

    def test_image_both_ways(self):
        for source, target, colour in [((self.xa, self.a), (self.xb, self.b), (200, 30, 40)),
                                       ((self.xb, self.b), (self.xa, self.a), (10, 120, 250))]:
            picture = png(48, 32, lambda x, y: colour if x < 24 else (x * 5, y * 7, 90))
            before = len(sent(source[1])), len(sent(target[1]))
            source[0].copy(picture, "image/png")

            def pixels(data):
                width, height, pixel = png_pixels(data)
                return width, height, pixel(3, 3), pixel(40, 20)
            self.wait_clipboard(target[0], (48, 32, colour, (200, 140, 90)), "image/png", pixels)
            self.assert_no_echo(source[1], target[1], *before)


class OneShotClipSetTest(unittest.TestCase):
    """`-op clip-set` on a display of its own: the text stays on the
    clipboard after the one-shot exits, held by a process of ours until
    another client copies, or handed to the clipboard manager."""

    def setUp(self):
        self.x = XServer("640x480x24")
        self.addCleanup(self.x.stop)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        # The handoff files go here, so the test sees them and its holders.
        self.tmp = os.path.join(self.home.root, "tmp")
        os.makedirs(self.tmp)

    def clip_set(self, text):
        env = dict(self.home.env(), DISPLAY=self.x.display, TMPDIR=self.tmp)
        out = subprocess.run([BIN, "-config", self.home.config, "-op", "clip-set", "-text", text], env=env,
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertRegex(out.stdout, r"^ok seq=\d+\n$")

    def holders(self):
        """The running processes that hold a clipboard handed off here."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if b"clip-hold" in argv and any(a.startswith(self.tmp.encode()) for a in argv) and state != "Z":
                found.append(int(pid))
        return found

    def test_text_outlives_the_one_shot_until_another_copy(self):
        for text in ["plain text", "中文剪贴板：复制后退出 ✓\n第二行"]:
            with self.subTest(text):
                self.clip_set(text)
                self.assertEqual(self.x.clipboard().decode(), text)
                # A later clip-set's holder takes over from the earlier one,
                # which ends.
                self.assertTrue(eventually(lambda: len(self.holders()) == 1), self.holders())
                # The handoff file is gone: the text lives only in the holder.
                self.assertEqual(os.listdir(self.tmp), [])
        self.x.copy(b"copied by xclip")
        self.assertTrue(eventually(lambda: not self.holders()), self.holders())
        self.assertEqual(self.x.clipboard(), b"copied by xclip")

    def manager(self, *args):
        """The stand-in clipboard manager, once it owns its selection."""
        manager = subprocess.Popen([os.path.join(TOOLS, "clip_manager")] + list(args),
                                   env=client_env(self.x.display), stdout=subprocess.PIPE, text=True)
        self.addCleanup(manager.stdout.close)
        self.addCleanup(manager.wait, timeout=10)
        self.addCleanup(manager.kill)
        self.assertEqual(manager.stdout.readline(), "ready\n")
        return manager

    def test_the_clipboard_manager_takes_the_text(self):
        manager = self.manager()
        text = "交给剪贴板管理器 manager"
        self.clip_set(text)
        self.assertEqual(json.loads(manager.stdout.readline().removeprefix("saved ")), text)
        self.assertEqual(self.x.clipboard().decode(), text)
        self.assertEqual(self.holders(), [])
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_manager_that_refuses_leaves_the_text_to_a_holder(self):
        manager = self.manager("refuse")
        self.clip_set("管理器拒绝 refused")
        self.assertEqual(manager.stdout.readline(), "refused\n")
        self.assertEqual(self.x.clipboard().decode(), "管理器拒绝 refused")
        self.assertEqual(len(self.holders()), 1)


class ScreenAndInputTest(unittest.TestCase):
    """One agent on a display with a Tk window: frames show it, input
    reaches it."""

    @classmethod
    def setUpClass(cls):
        cls.x = XServer("1280x720x24")
        cls.window = cls.x.window("red", "400x300+200+150")
        cls.home = Home()
        cls.agent = Agent(cls.home, extra_env={"DISPLAY": cls.x.display}).wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop()
        cls.window.close()
        cls.x.stop()
        cls.home.cleanup()

    def input(self, event):
        status, _, body = api(self.agent, "/api/input", "-H", "Content-Type: application/json",
                              "--data-binary", json.dumps(event))
        self.assertEqual((status, body), (200, b'{"ok":true}\n'), event)

    def test_frame_shows_the_window_at_its_place(self):
        self.x.run("xdotool", "mousemove", "1200", "700")
        for query, scale in [("?w=1280&q=90", 1.0), ("?w=640&q=80", 0.5)]:
            status, head, body = api(self.agent, "/api/screen/frame" + query)
            self.assertEqual(status, 200, body[:200])
            self.assertIn("X-Screen-Source: 1280x720", head)
            width, height, pixel = jpeg_pixels(body)
            self.assertEqual((width, height), (int(1280 * scale), int(720 * scale)))

            def at(x, y):
                return pixel(int(x * scale), int(y * scale))
            for x, y in [(400, 350), (210, 440), (590, 440)]:
                self.assertTrue(near(at(x, y), RED), (query, x, y, at(x, y)))
            for x, y in [(180, 350), (400, 470), (620, 160), (50, 50)]:
                self.assertFalse(near(at(x, y), RED), (query, x, y, at(x, y)))

    def test_pointer_moves(self):
        # Within a pixel: positions travel in absolute units of 1/65535 of
        # the desktop, as on Windows.
        def close_to(want):
            return all(abs(a - b) <= 1 for a, b in zip(self.x.pointer(), want))
        for x, y, want in [(0.25, 0.5, (320, 360)), (0.75, 0.1, (960, 72)), (0.0, 0.0, (0, 0)),
                           (1.0, 1.0, (1279, 719))]:
            self.input({"type": "move", "x": x, "y": y})
            self.assertTrue(eventually(lambda: close_to(want), 5), (x, y, self.x.pointer()))

    def test_text_reaches_the_field(self):
        # A click into the field gives it the keyboard.
        self.input({"type": "click", "x": 400 / 1280, "y": 160 / 720, "button": "left"})
        self.window.wait_line(lambda line: line.startswith("button 1 "))
        self.input({"type": "text", "text": "Hi 你好，世界"})
        self.window.wait_text("Hi 你好，世界")


class TrayTest(unittest.TestCase):
    """The agent's icon on a session bus with a stand-in tray host."""

    def setUp(self):
        self.x = XServer("640x480x24")
        self.addCleanup(self.x.stop)
        self.bus = SessionBus()
        self.addCleanup(self.bus.stop)
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def host(self):
        host = subprocess.Popen([SYSTEM_PYTHON, os.path.join(os.path.dirname(__file__), "sni_host.py"),
                                 self.bus.address], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={"LANG": "C.UTF-8", "PATH": "/usr/bin:/bin"})
        self.addCleanup(host.stderr.close)
        self.addCleanup(host.stdout.close)
        self.addCleanup(host.wait, 10)
        self.addCleanup(host.kill)
        self.assertEqual(host.stdout.readline(), "host ready\n", host.stderr.read() if host.poll() else "")
        return host

    def agent(self):
        agent = Agent(self.home, tray=True, extra_env={"DISPLAY": self.x.display,
                                                       "DBUS_SESSION_BUS_ADDRESS": self.bus.address})
        self.addCleanup(agent.stop)
        return agent.wait_ready()

    def test_icon_tooltip_menu_and_exit(self):
        host = self.host()
        agent = self.agent()
        service = host.stdout.readline().strip()
        self.assertTrue(service.startswith("org.kde.StatusNotifierItem-"), service)
        item = self.bus.call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.GetAll",
                             "org.kde.StatusNotifierItem")
        for want in ["'Title': <'Velkaro'>", "'Status': <'Active'>", "'Menu': <objectpath '/MenuBar'>", "Velkaro"]:
            self.assertIn(want, item)
        self.assertIn("ToolTip", item)
        layout = self.bus.call(service, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        for want in ["(1001, {'label': <'打开Velkaro客户端'>", "(1002, {'label': <'打开文件接收目录'>",
                     "(1003, {'label': <'暂停剪贴板同步'>", "(1004, {'label': <'退出Velkaro'>"]:
            self.assertIn(want, layout)
        self.bus.call(service, "/MenuBar", "com.canonical.dbusmenu.Event", "1004", "clicked", "<0>", "0")
        self.assertEqual(agent.proc.wait(timeout=15), 0, agent.stderr())

    def test_no_icon_without_a_host_until_one_comes(self):
        agent = self.agent()
        # Without a host the item waits on the bus; a host that comes later
        # is told about it.
        host = self.host()
        self.assertTrue(host.stdout.readline().startswith("org.kde.StatusNotifierItem-"))
        agent.stop()


if __name__ == "__main__":
    unittest.main()
