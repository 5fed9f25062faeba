#!/usr/bin/env python3
"""Servers under ternix, as they run: a master process and the processes it
forks, each retitled to say what it does, serving loopback clients under
`ternix run --corvel` (or `--fennick`) and reloaded once; then `ternix report
--tree MASTER` (or `stats --tree`) must show the master and every process
below it, each under its pid and title, with its own books, and the run must
end with the server's own status once the server is told to stop.

    server_tree.py --ternix PATH nginx|postgres corvel|fennick

- nginx (Debian's package): daemon mode, two workers running as nobody (as
  nginx runs them when started as root; the run's collector admits them
  with --allow-uid), listening on a free loopback port.
- postgres (PostgreSQL 15): a fresh cluster, a Unix socket only, a client
  session that is running a query while the tree is asked; the server, its
  tools and the run are the postgres user's (PostgreSQL refuses root).

Needs root (nginx starts its workers as another user only then; PostgreSQL
runs as postgres) and the server's package; without them the case is
skipped (exit status 77). Every path a server writes is in a temporary
folder.
"""
import argparse
import grp
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import realprog  # noqa: E402  (the shared environment and process helpers)

SKIP = 77
RUNUSER = shutil.which("runuser", path="/usr/sbin:/usr/bin:/sbin:/bin")  # util-linux
WAIT_S = 60  # for anything a server or the tools do; on a loaded 2-core machine

SETUPS = {
    "corvel": {"run": ["--corvel"], "ask": "report"},
    "fennick": {"run": ["--fennick"], "ask": "stats"},
}


class Failure(Exception):
    pass


def wait_until(what, condition, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise Failure("no %s within %d s" % (what, timeout))


def children(pid):
    found = []
    try:
        for task in Path("/proc", str(pid), "task").iterdir():
            found += [int(child) for child in (task / "children").read_text().split()]
    except OSError:
        pass
    return sorted(found)


def tracked(pid):
    try:
        return "ternix-channel:" in Path("/proc", str(pid), "maps").read_text()
    except OSError:
        return False


def title_of(pid):
    try:
        return " ".join(Path("/proc", str(pid), "cmdline").read_bytes().decode(errors="replace").split("\0")).strip()
    except OSError:
        return ""


def uid_of(pid):
    for line in Path("/proc", str(pid), "status").read_text().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return -1


def quiet(argv, env, **kwargs):
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=WAIT_S, **kwargs)


class Server:
    """A server started by `ternix run` in `work`; subclasses say how it starts, serves and stops."""
    name = ""
    user = "root"  # who runs the server, the run and the asking `ternix`
    run_options = []  # for `ternix run`, before the plug-ins

    def __init__(self, ternix, setup, work):
        self.ternix = ternix
        self.setup = setup
        self.work = work
        self.env = realprog.environment(work)
        self.master = 0
        self.run = None
        self.logs = []

    def as_user(self, argv):
        if self.user == "root":
            return argv
        return [RUNUSER, "-u", self.user, "--", "env", *("%s=%s" % item for item in self.env.items()), *argv]

    def start(self, argv):
        self.run_err = self.work / "run.err"
        self.logs.append(self.run_err)
        with open(self.work / "run.out", "wb") as out, open(self.run_err, "wb") as err:
            self.run = subprocess.Popen(self.as_user([self.ternix, "run", *self.run_options, *SETUPS[self.setup]["run"],
                                                      "--", *argv]),
                                        cwd=self.work, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=err, start_new_session=True)

    def wait_tracked(self, count, fresh_from=()):
        """`count` children of the master are up (none of `fresh_from`), and all are tracked."""
        def settled():
            below = [pid for pid in children(self.master) if pid not in fresh_from]
            return len(below) >= count and all(map(tracked, [self.master, *below])) and below
        return wait_until("%d tracked processes below %d" % (count, self.master), settled)

    def ask_tree(self):
        ask = subprocess.run(self.as_user([self.ternix, SETUPS[self.setup]["ask"], "--tree", "--timeout", str(WAIT_S),
                                           str(self.master)]),
                             env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT_S + 30)
        text = ask.stdout.decode(errors="replace")
        if ask.returncode != 0:
            raise Failure("ternix %s --tree ended with status %d:\n%s\n%s"
                          % (SETUPS[self.setup]["ask"], ask.returncode, text, ask.stderr.decode(errors="replace")))
        return text

    def wait_run(self):
        try:
            return self.run.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure("ternix run did not end within %d s of the server stopping" % WAIT_S)

    def stop(self):
        """Whatever is left ends (a failed case must not leave a server behind)."""
        if self.master:
            for pid in [*children(self.master), self.master]:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        if self.run:
            realprog.kill_group(self.run.pid)
            try:
                self.run.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                pass


class Nginx(Server):
    name = "nginx"
    binary = shutil.which("nginx", path="/usr/sbin:/usr/bin")
    workers = 2
    requests = 20
    conf_text = """\
daemon on;
master_process on;
worker_processes {workers};
user {user} {group};
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log notice;
events {{ worker_connections 64; }}
http {{
  access_log {prefix}/logs/access.log;
  client_body_temp_path {prefix}/temp/body;
  proxy_temp_path {prefix}/temp/proxy;
  fastcgi_temp_path {prefix}/temp/fastcgi;
  uwsgi_temp_path {prefix}/temp/uwsgi;
  scgi_temp_path {prefix}/temp/scgi;
  server {{
    listen 127.0.0.1:{port};
    location / {{ return 200 "hello from $pid\\n"; }}
  }}
}}
"""

    worker_user = "nobody"
    run_options = ["--allow-uid", worker_user]

    def __init__(self, ternix, setup, work):
        super().__init__(ternix, setup, work)
        # The workers reach the run's socket: its folders are searchable
        # (not listable) by them.
        for path in (work, work / "t"):
            path.chmod(0o711)
        self.worker_uid = pwd.getpwnam(self.worker_user).pw_uid
        group = grp.getgrgid(pwd.getpwnam(self.worker_user).pw_gid).gr_name
        self.prefix = work / "nginx"
        for sub in ("logs", "temp"):
            (self.prefix / sub).mkdir(parents=True)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        conf = self.prefix / "nginx.conf"
        conf.write_text(self.conf_text.format(workers=self.workers, user=self.worker_user, group=group,
                                              prefix=self.prefix, port=self.port))
        self.nginx = [self.binary, "-p", str(self.prefix), "-c", str(conf), "-e", str(self.prefix / "logs/error.log")]
        self.logs.append(self.prefix / "logs/error.log")

    def serve(self):
        """Requests; every answer must come from a worker."""
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # whatever the caller's proxy
        for _ in range(self.requests):
            with direct.open("http://127.0.0.1:%d/" % self.port, timeout=WAIT_S) as answer:
                text = answer.read().decode()
                if answer.status != 200 or not text.startswith("hello from "):
                    raise Failure("nginx answered %d %r" % (answer.status, text))
                if int(text.split()[2]) not in children(self.master):
                    raise Failure("answered by %s, not by a worker of %d" % (text.split()[2], self.master))

    def exercise(self):
        self.start(self.nginx)
        pid_file = self.prefix / "nginx.pid"
        wait_until("nginx pid file", lambda: pid_file.exists() and pid_file.read_text().strip())
        self.master = int(pid_file.read_text())
        first = self.wait_tracked(self.workers)
        self.serve()
        quiet([*self.nginx, "-s", "reload"], self.env, check=True)
        workers = self.wait_tracked(self.workers, fresh_from=first)
        wait_until("the old workers' end", lambda: not set(children(self.master)) & set(first))
        self.serve()
        if [uid_of(pid) for pid in workers] != [self.worker_uid] * self.workers or uid_of(self.master) != 0:
            raise Failure("the master runs as uid %d and the workers as %s, not as root and %s"
                          % (uid_of(self.master), [uid_of(pid) for pid in workers], self.worker_user))

    def expected_titles(self):
        return {self.master: "nginx: master process",
                **{pid: "nginx: worker process" for pid in children(self.master)}}

    def quit(self):
        quiet([*self.nginx, "-s", "quit"], self.env, check=True)
        status = self.wait_run()
        # nginx daemonised: the run said what it stays for (the title it
        # names may still be the command line: the master retitles itself
        # only after the fork).
        said = "has exited; waiting for the tracked processes it left running: %d (" % self.master
        if said not in self.run_err.read_text(errors="replace"):
            raise Failure("the run did not say it waits for the master %d" % self.master)
        return status


class Postgres(Server):
    name = "postgres"
    user = "postgres"
    bin_dir = Path("/usr/lib/postgresql/15/bin")
    binary = str(bin_dir / "postgres") if (bin_dir / "postgres").exists() and RUNUSER else None
    rows = 20000

    def __init__(self, ternix, setup, work):
        super().__init__(ternix, setup, work)
        self.data = work / "data"
        self.sockets = work / "sockets"
        self.sockets.mkdir()
        self.session = None
        account = pwd.getpwnam(self.user)
        for path in [work, *work.rglob("*")]:
            os.chown(path, account.pw_uid, account.pw_gid)
        self.logs.append(work / "initdb.log")

    def psql(self, sql):
        return [str(self.bin_dir / "psql"), "-X", "-q", "-A", "-t", "-h", str(self.sockets), "-d", "postgres",
                "-c", sql]

    def exercise(self):
        initdb = quiet(self.as_user([str(self.bin_dir / "initdb"), "-D", str(self.data), "-A", "trust",
                                     "-U", self.user]), self.env)
        (self.work / "initdb.log").write_bytes(initdb.stdout)
        if initdb.returncode != 0:
            raise Failure("initdb ended with status %d" % initdb.returncode)
        # Only the Unix socket; no autovacuum workers coming and going
        # while the tree is asked.
        self.start([self.binary, "-D", str(self.data), "-k", str(self.sockets), "-c", "listen_addresses=",
                    "-c", "autovacuum=off"])
        pid_file = self.data / "postmaster.pid"
        wait_until("postmaster.pid", lambda: pid_file.exists() and pid_file.read_text().split("\n")[0].strip())
        self.master = int(pid_file.read_text().split("\n")[0])
        wait_until("a server that accepts queries",
                   lambda: quiet(self.as_user(self.psql("SELECT 1")), self.env).returncode == 0)
        answer = quiet(self.as_user(self.psql("CREATE TABLE t AS SELECT generate_series(1, %d) AS x;"
                                              " SELECT count(*), sum(x) FROM t" % self.rows)), self.env)
        if answer.returncode != 0 or answer.stdout.decode().split() != ["%d|%d" % (self.rows, self.rows * (self.rows + 1) // 2)]:
            raise Failure("the query answered %r" % answer.stdout)
        os.kill(self.master, signal.SIGHUP)  # a reload: every process reads its configuration again
        # A client whose backend is busy while the tree is asked.
        self.session = subprocess.Popen(self.as_user(self.psql("SELECT pg_sleep(%d)" % (3 * WAIT_S))), env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the session's backend", lambda: any("[local] SELECT" in title_of(pid)
                                                        for pid in children(self.master)))
        self.wait_tracked(len(children(self.master)))

    def expected_titles(self):
        return {self.master: self.binary, **{pid: "postgres: " for pid in children(self.master)}}

    def quit(self):
        os.kill(self.master, signal.SIGINT)  # fast shutdown: sessions are ended
        status = self.wait_run()
        self.session.wait(timeout=WAIT_S)
        return status

    def stop(self):
        super().stop()
        if self.session:
            self.session.kill()
            self.session.wait()


SERVERS = {server.name: server for server in (Nginx, Postgres)}


def blocks_by_pid(text):
    """The answer of each process, by pid, from the '#### process PID "TITLE"' lines."""
    blocks = {}
    heads = list(re.finditer(r'^#### process (\d+) "([^"]*)" \(\d+ of \d+ answering\) ####$', text, re.M))
    for i, head in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else text.find("\nAnswered (", head.end())
        blocks[int(head.group(1))] = (head.group(2), text[head.end():end])
    return blocks


def check_tree_answer(server, text, expected):
    """One block per process, titled as the server titles it, each with one set of books of its own."""
    blocks = blocks_by_pid(text)
    if sorted(blocks) != sorted(expected):
        raise Failure("answers from %s, expected %s" % (sorted(blocks), sorted(expected)))
    name = re.escape(server.name)
    for pid, (title, body) in blocks.items():
        if not title.startswith(expected[pid]):
            raise Failure("process %d is titled %r, not %r..." % (pid, title, expected[pid]))
        if server.setup == "corvel":
            # every report starts with the same line, word for word, under a heading with the title
            books = re.findall(r'^"%s" reports the statistics of native heap:$' % name, body, re.M)
            heading = '==== heap report from %s[%d] "%s' % (server.name, pid, title[:40])
            figures = re.findall(r"^  - malloc    success (\d+),", body, re.M)
            if heading not in body:
                raise Failure("process %d's report has no heading %r:\n%s" % (pid, heading, body[:400]))
        else:
            books = re.findall(r'^\S+ \S+ %s\[%d\] Alive objects in "%s": \d+$' % (name, pid, name), body, re.M)
            figures = re.findall(r"^\S+ \S+ %s\[%d\] \t malloc (\d+) " % (name, pid), body, re.M)
        if len(books) != 1:
            raise Failure("process %d shows %d sets of books of its own, not one:\n%s" % (pid, len(books), body))
        if len(figures) != 1 or int(figures[0]) == 0:
            raise Failure("process %d's books count no allocation: %s" % (pid, figures))
    summary = re.search(r"^Answered \((\d+)\): ", text, re.M)
    if not summary or int(summary.group(1)) != len(expected):
        raise Failure("the summary does not count every process as answered")


def execute(server_class, ternix, setup):
    work = Path(tempfile.mkdtemp(prefix="rp-%s-" % server_class.name))
    server = server_class(ternix, setup, work)
    label = "%s under ternix run %s" % (server.name, " ".join(SETUPS[setup]["run"]))
    started = time.monotonic()
    try:
        server.exercise()
        expected = server.expected_titles()
        check_tree_answer(server, server.ask_tree(), expected)
        status = server.quit()
        if status != 0:
            raise Failure("ternix run ended with status %d, the server's own was 0" % status)
        print("%s: %s --tree answered for the master %d and %d processes below it (%.1f s)"
              % (label, SETUPS[setup]["ask"], server.master, len(expected) - 1, time.monotonic() - started))
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("%s: FAILED: %s" % (label, failure))
        for path in server.logs:
            if path.exists():
                lines = path.read_text(errors="replace").splitlines()
                print("--- last 30 lines of %s:\n%s" % (path.name, "\n".join(lines[-30:])))
        return 1
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ternix", required=True, help="the ternix program")
    parser.add_argument("server", choices=sorted(SERVERS))
    parser.add_argument("setup", choices=sorted(SETUPS))
    args = parser.parse_args()
    server_class = SERVERS[args.server]
    if server_class.binary is None:
        print("skipped: %s is not installed (scripts/setup.sh installs it)" % args.server)
        return SKIP
    if os.geteuid() != 0:
        print("skipped: the %s case runs as root (nginx starts its workers as another user only then;"
              " PostgreSQL runs as postgres)" % args.server)
        return SKIP
    return execute(server_class, os.path.abspath(args.ternix), args.setup)


if __name__ == "__main__":
    sys.exit(main())
