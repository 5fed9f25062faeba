#!/usr/bin/env python3
"""nginx under ternix, as a server runs: in daemon mode, a master and two
workers serving loopback requests under `ternix run --corvel` (or
`--fennick`), reloaded once; then `ternix report --tree MASTER` (or `stats
--tree`) must show the master and each worker, each under its pid and title,
with its own books, and the run must end with nginx's own status once nginx
quits.

    nginx_tree.py --ternix PATH corvel|fennick

Needs root (nginx starts its workers as another user only then) and
Debian's nginx; without them the case is skipped (exit status 77). Every
path nginx writes is in a temporary folder; it listens on a free loopback
port.
"""
import argparse
import os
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
NGINX = shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin")
WAIT_S = 60  # for anything nginx or the tools do; on a loaded 2-core machine
WORKERS = 2
REQUESTS = 20

CONF = """\
daemon on;
master_process on;
worker_processes {workers};
user {user};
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

SETUPS = {
    "corvel": {"run": ["--corvel"], "ask": "report",
               # every report of a process starts with the same line, word for word
               "book": re.compile(r'^"nginx" reports the statistics of native heap:$', re.M),
               "figure": re.compile(r"^  - malloc    success (\d+),", re.M)},
    "fennick": {"run": ["--fennick"], "ask": "stats",
                "book": re.compile(r'^\S+ \S+ nginx\[(\d+)\] Alive objects in "nginx": \d+$', re.M),
                "figure": re.compile(r"^\S+ \S+ nginx\[\d+\] \t malloc (\d+) ", re.M)},
}


class Failure(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


def uid_of(pid):
    for line in Path("/proc", str(pid), "status").read_text().splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return -1


def serve(port, count):
    """`count` requests; every answer must come from a worker."""
    pids = set()
    for _ in range(count):
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=WAIT_S) as answer:
            text = answer.read().decode()
            if answer.status != 200 or not text.startswith("hello from "):
                raise Failure("nginx answered %d %r" % (answer.status, text))
            pids.add(int(text.split()[2]))
    return pids


class Server:
    """nginx started by `ternix run`, with its prefix, conf and logs in `work`."""

    def __init__(self, ternix, setup, work, env):
        self.work = work
        self.env = env
        self.prefix = work / "nginx"
        for sub in ("logs", "temp"):
            (self.prefix / sub).mkdir(parents=True)
        self.port = free_port()
        self.conf = self.prefix / "nginx.conf"
        self.conf.write_text(CONF.format(workers=WORKERS, user="root", prefix=self.prefix, port=self.port))
        self.nginx = [NGINX, "-p", str(self.prefix), "-c", str(self.conf), "-e", str(self.prefix / "logs/error.log")]
        argv = [ternix, "run", *SETUPS[setup]["run"], "--", *self.nginx]
        self.run_out = open(work / "run.out", "wb")
        self.run_err = open(work / "run.err", "wb")
        self.run = subprocess.Popen(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=self.run_out,
                                    stderr=self.run_err, start_new_session=True)
        self.master = 0

    def workers(self):
        return children(self.master)

    def wait_ready(self, old_workers=()):
        """The master's workers are up (new ones after a reload, the old gone) and tracked."""
        pid_file = self.prefix / "nginx.pid"
        wait_until("nginx pid file", lambda: pid_file.exists() and pid_file.read_text().strip())
        self.master = int(pid_file.read_text())
        def settled():
            workers = self.workers()
            fresh = [pid for pid in workers if pid not in old_workers]
            return len(workers) == WORKERS and len(fresh) == WORKERS and all(map(tracked, [self.master, *workers]))
        wait_until("%d tracked workers of master %d" % (WORKERS, self.master), settled)
        return self.workers()

    def reload(self):
        old = self.workers()
        subprocess.run([*self.nginx, "-s", "reload"], env=self.env, check=True, timeout=WAIT_S,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self.wait_ready(old_workers=old)

    def quit(self):
        """nginx quits gracefully; the run ends with nginx's first process's status."""
        subprocess.run([*self.nginx, "-s", "quit"], env=self.env, check=True, timeout=WAIT_S,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return self.run.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            raise Failure("ternix run did not end within %d s of nginx quitting" % WAIT_S)

    def stop(self):
        """Whatever is left ends (a failed case must not leave a server behind)."""
        for pid in [*self.workers(), self.master] if self.master else []:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        realprog.kill_group(self.run.pid)
        try:
            self.run.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            pass
        self.run_out.close()
        self.run_err.close()


def blocks_by_pid(text):
    """The answer of each process, by pid, from the '#### process PID "TITLE"' lines."""
    blocks = {}
    heads = list(re.finditer(r'^#### process (\d+) "([^"]*)" \(\d+ of \d+ answering\) ####$', text, re.M))
    for i, head in enumerate(heads):
        end = heads[i + 1].start() if i + 1 < len(heads) else len(text)
        body_end = text.find("\nAnswered (", head.end(), end)
        blocks[int(head.group(1))] = (head.group(2), text[head.end():end if body_end < 0 else body_end])
    return blocks


def check_tree_answer(setup, text, master, workers):
    """One block per process, titled as nginx titles it, each with one set of books of its own."""
    blocks = blocks_by_pid(text)
    if sorted(blocks) != sorted([master, *workers]):
        raise Failure("answers from %s, expected the master %d and the workers %s" % (sorted(blocks), master, workers))
    expected = {master: "nginx: master process", **{pid: "nginx: worker process" for pid in workers}}
    rules = SETUPS[setup]
    for pid, (title, body) in blocks.items():
        if not title.startswith(expected[pid]):
            raise Failure("process %d is titled %r, not %r" % (pid, title, expected[pid]))
        books = rules["book"].findall(body)
        if len(books) != 1:
            raise Failure("process %d shows %d sets of books, not one:\n%s" % (pid, len(books), body))
        if setup == "corvel":
            heading = '==== heap report from nginx[%d] "%s' % (pid, expected[pid])
            if heading not in body:
                raise Failure("process %d's report has no heading %r:\n%s" % (pid, heading, body[:400]))
        elif int(books[0]) != pid:
            raise Failure("the block of process %d holds the statistics of %s" % (pid, books[0]))
        figures = rules["figure"].findall(body)
        if len(figures) != 1 or int(figures[0]) == 0:
            raise Failure("process %d's books count no allocation: %s" % (pid, figures))
    summary = re.search(r"^Answered \((\d+)\): ", text, re.M)
    if not summary or int(summary.group(1)) != 1 + len(workers):
        raise Failure("the summary does not count every process as answered")


def execute(ternix, setup):
    work = Path(tempfile.mkdtemp(prefix="rp-nginx-"))
    env = realprog.environment(work)
    server = Server(ternix, setup, work, env)
    started = time.monotonic()
    try:
        first = server.wait_ready()
        answered_by = serve(server.port, REQUESTS)
        if not answered_by <= set(first):
            raise Failure("answers from %s, not from the workers %s" % (answered_by, first))
        workers = server.reload()
        serve(server.port, REQUESTS)
        if any(uid_of(pid) != 0 for pid in workers):
            raise Failure("workers run as %s" % [uid_of(pid) for pid in workers])
        ask = subprocess.run([ternix, SETUPS[setup]["ask"], "--tree", "--timeout", str(WAIT_S), str(server.master)],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=WAIT_S + 30)
        text = ask.stdout.decode(errors="replace")
        if ask.returncode != 0:
            raise Failure("ternix %s --tree ended with status %d:\n%s\n%s"
                          % (SETUPS[setup]["ask"], ask.returncode, text, ask.stderr.decode(errors="replace")))
        check_tree_answer(setup, text, server.master, workers)
        status = server.quit()
        if status != 0:
            raise Failure("ternix run ended with status %d, nginx's first process with 0" % status)
        print("nginx under ternix run %s: master %d, workers %s after the reload; %s --tree answered for all "
              "(%.1f s)" % (" ".join(SETUPS[setup]["run"]), server.master, workers, SETUPS[setup]["ask"],
                            time.monotonic() - started))
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as failure:
        print("nginx under ternix run %s: FAILED: %s" % (" ".join(SETUPS[setup]["run"]), failure))
        for name in ("run.err", "nginx/logs/error.log"):
            path = work / name
            if path.exists():
                lines = path.read_text(errors="replace").splitlines()
                print("--- last 30 lines of %s:\n%s" % (name, "\n".join(lines[-30:])))
        return 1
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ternix", required=True, help="the ternix program")
    parser.add_argument("setup", choices=sorted(SETUPS))
    args = parser.parse_args()
    if NGINX is None:
        print("skipped: nginx is not installed (Debian package nginx; scripts/setup.sh installs it)")
        return SKIP
    if os.geteuid() != 0:
        print("skipped: nginx starts its workers as another user only when started as root")
        return SKIP
    return execute(os.path.abspath(args.ternix), args.setup)


if __name__ == "__main__":
    sys.exit(main())
