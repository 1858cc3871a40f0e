"""A throwaway PostgreSQL server for the hub's tests: tests/fixtures/postgres-server
on a Unix socket in a temporary folder, so that nothing listens on the network."""
import os
import shutil
import subprocess
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../fixtures/postgres-server")


class PostgresServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wendaro-pg-")
        self.databases = 0
        self.conninfo = self._run("start")

    def _run(self, command):
        out = subprocess.run([SCRIPT, command, self.dir], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, "postgres-server %s: %s" % (command, out.stderr)
        return out.stdout.strip()

    def new_database(self):
        """The connection string of a new, empty database."""
        self.databases += 1
        name = "hub%d" % self.databases
        self.sql(self.conninfo, "CREATE DATABASE " + name)
        return "%s dbname=%s" % (self.conninfo, name)

    @staticmethod
    def sql(conninfo, statement):
        """Runs a statement with psql; returns its rows, one tab-separated line each."""
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", conninfo,
                              "-c", statement], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return [line for line in out.stdout.splitlines() if line]

    def start(self):
        self._run("start")

    def kill(self):
        """Stops the server at once, as a crash would."""
        self._run("kill")

    def freeze(self):
        """Stops the server's processes (SIGSTOP), as a hung server would be:
        its sockets stay open and nothing answers."""
        self._run("freeze")

    def thaw(self):
        self._run("thaw")

    def close(self):
        self._run("stop")
        shutil.rmtree(self.dir, ignore_errors=True)
