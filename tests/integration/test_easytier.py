"""The agent joins the virtual network: a logged-in start checks in at a hub
that assigns an address, the agent starts the stand-in easytier-core, which
brings the address up, and stops it again when the agent stops. Everything
runs inside a network namespace of its own (unshare -n), so the address
never touches the machine's real interfaces; that needs root."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from agent import BIN, Home, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
HUB = os.path.join(HERE, "..", "fixtures", "hub_fixture.py")
TOOLS = os.environ.get("WENDARO_TOOLS") or os.path.join(HERE, "../../build/tools")
STUB = os.path.abspath(os.path.join(TOOLS, "easytier-core"))
ADDRESS = "10.144.144.7"
TOKEN = "acct-token"


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def eventually(cond, timeout=15, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if cond():
            return True
        time.sleep(step)
    return cond()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the agent runs in a network namespace of its own (unshare -n)")
class EasyTierTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(STUB):
            self.fail("stand-in easytier-core missing at %s (build the easytier_stub target)" % STUB)
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.hub_log = os.path.join(self.home.root, "hub.jsonl")
        self.stub_log = os.path.join(self.home.root, "easytier.jsonl")
        # The hub lives in the new namespace; agents join it with nsenter.
        self.hub = subprocess.Popen(
            ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
             sys.executable, HUB, "--token", TOKEN, "--log", self.hub_log, "--easytier-ip", ADDRESS,
             "--network-name", "velkaro-it", "--network-secret", "s3cret",
             "--server-peer", "tcp://relay.example:11010", "--peer", "dev-other=书房电脑"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_hub)
        line = self.hub.stdout.readline()
        self.assertTrue(line.startswith("listening on "), line)
        self.hub_url = line.split()[-1]
        self.agents = []
        self.addCleanup(self.kill_strays)

    def stop_hub(self):
        self.hub.terminate()
        self.hub.wait(timeout=10)
        self.hub.stdout.close()

    def kill_strays(self):
        for proc in self.agents:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for entry in read_lines(self.stub_log):
            if entry["event"] == "start" and alive(entry["pid"]):
                os.kill(entry["pid"], signal.SIGKILL)

    def in_namespace(self, *argv):
        return subprocess.run(["nsenter", "-t", str(self.hub.pid), "-n", "--"] + list(argv),
                              capture_output=True, text=True, timeout=20)

    def addresses(self):
        out = self.in_namespace("ip", "-4", "-o", "addr", "show")
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def start_agent(self):
        os.makedirs(os.path.dirname(self.home.config), exist_ok=True)
        config = {"listen": "127.0.0.1:%d" % free_port(), "local_ui": "127.0.0.1:%d" % free_port(),
                  "token": "tok", "clip_enabled": False, "hub_url": self.hub_url, "account_user": "alice",
                  "account_token": TOKEN, "easytier_bin": STUB}
        with open(self.home.config, "w") as f:
            json.dump(config, f)
        env = self.home.env()
        env["EASYTIER_STUB_LOG"] = self.stub_log
        stderr_path = os.path.join(self.home.root, "agent-%d.log" % len(self.agents))
        with open(stderr_path, "w") as err:
            proc = subprocess.Popen(["nsenter", "-t", str(self.hub.pid), "-n", "--", BIN, "-config",
                                     self.home.config, "-no-tray"], env=env, stdout=subprocess.DEVNULL, stderr=err)
        proc.stderr_path = stderr_path
        self.agents.append(proc)
        return proc

    @staticmethod
    def log_of(proc):
        with open(proc.stderr_path) as f:
            return f.read()

    def starts(self):
        return [e for e in read_lines(self.stub_log) if e["event"] == "start"]

    def test_checkin_brings_the_address_up_and_stopping_takes_it_down(self):
        agent = self.start_agent()
        joined = "本机已加入 10.144.144.0/24 虚网 (%s)" % ADDRESS
        self.assertTrue(eventually(lambda: joined in self.log_of(agent)), self.log_of(agent))
        self.assertIn("easytier 已后台启动 (pid=", self.log_of(agent))
        self.assertIn("inet %s/24" % ADDRESS, self.addresses())

        # The stand-in got the file the hub's assignment calls for, owner-only,
        # and ran in its own folder.
        starts = self.starts()
        self.assertEqual(len(starts), 1, starts)
        start = starts[0]
        config_file = os.path.join(os.path.dirname(self.home.config), "easytier.toml")
        self.assertEqual(start["args"], ["-c", config_file])
        self.assertEqual(start["cwd"], os.path.dirname(STUB))
        self.assertEqual(start["mode"], 0o600)
        self.assertEqual((start["ipv4"], start["network_name"], start["network_secret"], start["peers"]),
                         (ADDRESS, "velkaro-it", "s3cret", ["tcp://relay.example:11010"]))
        self.assertIn("easytier 已后台启动 (pid=%d, ip=%s)" % (start["pid"], ADDRESS), self.log_of(agent))

        # The check-in reported this machine as it is.
        checkins = [e for e in read_lines(self.hub_log) if e["path"] == "/api/devices/checkin"]
        self.assertEqual(len(checkins), 1)
        body = checkins[0]["body"]
        self.assertEqual(checkins[0]["authorization"], "Bearer " + TOKEN)
        self.assertEqual((body["os"], body["current_easytier_ip"], body["sync_token"]), ("linux", "", "tok"))

        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=15), 0)
        self.assertIn("停止本进程拉起的 easytier (pid=%d)" % start["pid"], self.log_of(agent))
        self.assertFalse(alive(start["pid"]))
        self.assertTrue(eventually(lambda: ADDRESS not in self.addresses()), self.addresses())

    def test_an_address_left_by_an_earlier_run_is_used_and_left_alone(self):
        first = self.start_agent()
        self.assertTrue(eventually(lambda: len(self.starts()) == 1 and ADDRESS in self.addresses()))
        # An exit that skips the shut-down leaves the child running.
        first.kill()
        first.wait()
        stray = self.starts()[0]["pid"]
        self.assertTrue(alive(stray))

        second = self.start_agent()
        checkins = lambda: [e for e in read_lines(self.hub_log) if e["path"] == "/api/devices/checkin"]
        self.assertTrue(eventually(lambda: len(checkins()) == 2))
        self.assertEqual(checkins()[1]["body"]["current_easytier_ip"], ADDRESS)
        self.assertTrue(eventually(lambda: "peer listening on" in self.log_of(second)))
        time.sleep(0.5)
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=15), 0)
        log = self.log_of(second)
        self.assertNotIn("easytier 已后台启动", log)
        self.assertNotIn("停止本进程拉起的 easytier", log)
        self.assertEqual(len(self.starts()), 1)
        # Not this agent's child: still running, address still up.
        self.assertTrue(alive(stray))
        self.assertIn("inet %s/24" % ADDRESS, self.addresses())


class StandInTest(unittest.TestCase):
    """The stand-in itself refuses a file the agent would never write."""

    def setUp(self):
        if not os.path.exists(STUB):
            self.fail("stand-in easytier-core missing at %s (build the easytier_stub target)" % STUB)
        self.home = Home()
        self.addCleanup(self.home.cleanup)

    def test_a_malformed_configuration_is_refused_by_the_stand_in(self):
        bad = os.path.join(self.home.root, "bad.toml")
        with open(bad, "w") as f:
            f.write('instance_name = "x"\nhostname = "x"\nipv4 = "10.144.144.7"\nlisteners = []\n\n'
                    '[network_identity]\nnetwork_name = "a\\qb"\n')
        log = os.path.join(self.home.root, "easytier.jsonl")
        env = dict(os.environ, EASYTIER_STUB_LOG=log)
        out = subprocess.run([STUB, "-c", bad], capture_output=True, text=True, env=env, timeout=10)
        self.assertEqual(out.returncode, 2)
        self.assertIn("malformed easytier.toml", out.stderr)
        self.assertEqual([e["event"] for e in read_lines(log)], ["error"])


if __name__ == "__main__":
    unittest.main()
