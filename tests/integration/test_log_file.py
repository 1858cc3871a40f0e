"""What wendaro.log tells its owner afterwards: two agents and the real hub,
the controller changing its devices, moving files, running a command on the
peer and checking for updates, a device with a wrong token, a flood of
refused requests, and the shut-down. No token, password or key ever reaches
either log."""
import json
import os
import re
import shutil
import signal
import unittest

from agent import Agent, Home, curl
from test_hub_accounts import PASSWORD, console, saved_config
from test_hub_server import Hub

TOKEN_A = "a-secret-token-0815"
TOKEN_B = "b-secret-token-4711"
WRONG = "wrong-token-9999"
LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def log_text(home):
    with open(os.path.join(os.path.dirname(home.config), "wendaro.log"), encoding="utf-8") as f:
        return f.read()


class LogFileTest(unittest.TestCase):
    def test_the_log_records_what_happened_and_no_secret(self):
        hub = Hub()
        self.addCleanup(lambda: shutil.rmtree(hub.data, ignore_errors=True))
        self.addCleanup(hub.stop)
        home_a, home_b = Home(), Home()
        self.addCleanup(home_a.cleanup)
        self.addCleanup(home_b.cleanup)
        a = Agent(home_a, token=TOKEN_A).wait_ready()
        self.addCleanup(a.stop)
        b = Agent(home_b, token=TOKEN_B).wait_ready()
        self.addCleanup(b.stop)

        status, reply = console(a, "/ui/account/register", {
            "hub_url": hub.base, "username": "carol", "password": PASSWORD, "invite_code": hub.invite().strip()})
        self.assertEqual(status, 200, reply)
        account_token = saved_config(home_a)["account_token"]

        # Device changes: saved, selected, deleted.
        status, good = console(a, "/ui/devices/save", {"name": "书房", "addr": "127.0.0.1:%d" % b.listen_port,
                                                        "token": TOKEN_B})
        self.assertEqual(status, 200, good)
        status, bad = console(a, "/ui/devices/save", {"name": "旧令牌", "addr": "127.0.0.1:%d" % b.listen_port,
                                                       "token": WRONG})
        self.assertEqual(status, 200, bad)
        self.assertEqual(console(a, "/ui/devices/select", {"id": good["device"]["id"]})[0], 200)

        # Transfers through the console: an upload to the peer, a pull back.
        src = os.path.join(home_a.root, "bericht.txt")
        with open(src, "wb") as f:
            f.write(b"x" * 3000)
        status, _, body = curl("http://127.0.0.1:%d/ui/upload?dir=recv" % a.ui_port, "-F", "file=@%s" % src)
        self.assertEqual(status, 200, body)
        saved_path = json.loads(body)["files"][0]["path"]
        status, pulled = console(a, "/ui/peer/pull", {"path": saved_path, "is_dir": False})
        self.assertEqual(status, 200, pulled)
        missing = os.path.join(home_b.root, "nirgends.txt")
        self.assertEqual(console(a, "/ui/peer/pull", {"path": missing, "is_dir": False})[0], 404)
        # And a download into the browser.
        status, _, body = curl("http://127.0.0.1:%d/ui/peer/download?path=%s" % (a.ui_port, saved_path))
        self.assertEqual((status, len(body)), (200, 3000))

        # A command on the peer: its command line is logged there, not its output.
        status, ran = console(a, "/ui/exec", {"command": "echo geheim-ausgabe", "shell": "cmd"})
        self.assertEqual(status, 200, ran)

        # The device list probes both devices: the one with the wrong token
        # is refused, and logged once however often it is probed.
        for _ in range(3):
            self.assertEqual(console(a, "/ui/devices")[0], 200)
        # A flood of wrong tokens at the peer gives one line a minute.
        for _ in range(20):
            self.assertEqual(curl(b.base + "/api/health", "-H", "X-Sync-Token: " + WRONG)[0], 401)

        status, _ = console(a, "/ui/update/check")
        self.assertIn(status, (200, 502))
        self.assertEqual(console(a, "/ui/devices/delete", {"id": bad["device"]["id"]})[0], 200)
        self.assertEqual(a.stop(signal.SIGTERM), 0)
        self.assertEqual(b.stop(signal.SIGTERM), 0)

        log_a, log_b = log_text(home_a), log_text(home_b)
        pulled_path = pulled["file"]["path"]
        for text, want in [
            (log_a, "保存远端设备: 书房"),
            (log_a, "保存远端设备: 旧令牌"),
            (log_a, "切换远端设备: " + good["device"]["id"]),
            (log_a, "删除远端设备: " + bad["device"]["id"]),
            (log_a, r"上传到对端 bericht\.txt \(2\.9 KB\) → recv，用时 \d+ ms"),
            (log_a, r"拉取到本机: %s → %s \(2\.9 KB\)，用时 \d+ ms" % (re.escape(saved_path),
                                                                   re.escape(pulled_path))),
            (log_a, r"拉取失败: %s，用时 \d+ ms: .+" % re.escape(missing)),
            (log_a, r"下载到浏览器: %s \(2\.9 KB, HTTP 200\)，用时 \d+ ms" % re.escape(saved_path)),
            (log_a, r"设备 旧令牌 \(127\.0\.0\.1:%d\) 拒绝了本机的令牌 \(HTTP 401\)" % b.listen_port),
            (log_a, r"检查更新(失败: |: 当前 )"),
            (log_a, "wendaro 正在关闭"),
            (log_a, "wendaro 已关闭"),
            (log_b, r"收到上传 bericht\.txt \(2\.9 KB\) → .+，用时 \d+ ms"),
            (log_b, r"发出文件: %s \(2\.9 KB\)，用时 \d+ ms" % re.escape(saved_path)),
            (log_b, r"127\.0\.0\.1 请求执行命令 \(cmd，目录 .+\): echo geheim-ausgabe"),
            (log_b, r"命令结束: exit 0，用时 \d+ ms"),
            (log_b, r"拒绝来自 127\.0\.0\.1 的请求 GET /api/health: 令牌错误"),
            (log_b, "wendaro 已关闭"),
        ]:
            self.assertRegex(text, want)
        self.assertEqual(len(re.findall("拒绝了本机的令牌", log_a)), 1, log_a)
        # The probes with the wrong token and the flood: one line in all.
        self.assertEqual(len(re.findall("拒绝来自 127.0.0.1", log_b)), 1, log_b)
        self.assertNotIn("geheim-ausgabe\n", log_b.replace("echo geheim-ausgabe\n", ""))
        for name, text in (("A", log_a), ("B", log_b)):
            for line in text.splitlines():
                self.assertRegex(line, LINE, name)
            for secret in (TOKEN_A, TOKEN_B, WRONG, PASSWORD, account_token, a.console_key, b.console_key):
                self.assertNotIn(secret, text, name)


class NicknameTest(unittest.TestCase):
    def test_a_nickname_at_registration_names_the_device_at_the_hub(self):
        hub = Hub()
        self.addCleanup(lambda: shutil.rmtree(hub.data, ignore_errors=True))
        self.addCleanup(hub.stop)
        home = Home()
        self.addCleanup(home.cleanup)
        agent = Agent(home).wait_ready()
        self.addCleanup(agent.stop)
        status, reply = console(agent, "/ui/account/register", {
            "hub_url": hub.base, "username": "dora", "password": PASSWORD, "invite_code": hub.invite().strip(),
            "device_name": " 客厅电脑 "})
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply["account"]["device_name"], "客厅电脑")
        self.assertEqual(reply["device"]["device_name"], "客厅电脑")
        self.assertEqual(saved_config(home)["device_name"], "客厅电脑")
        status, listed, _ = hub.call("GET", "/api/devices", token=saved_config(home)["account_token"])
        self.assertEqual(status, 200, listed)
        self.assertEqual([d["name"] for d in listed["devices"]], ["客厅电脑"])
        self.assertIn("注册并加入账号中心: dora", log_text(home))


if __name__ == "__main__":
    unittest.main()
