#!/usr/bin/env python3
"""Real programs under ternix: each case runs once plainly and once under
`ternix run` with corvel, fennick or both, and the run under the tools must
end exactly as the plain one did: the same exit status (or signal), the same
bytes on stdout, the same result of the case's check afterwards. Every run
has a hard time limit; a run that outlives it is a hang, and its whole
process group is killed.

    realprog.py --list
    realprog.py --ternix PATH --results DIR CASE plain|corvel|fennick|both

The plain run keeps its result in DIR; the runs under the tools compare
with it. Each workload uses more than a second of processor time, so that
the plug-ins start up (at one second of CPU) while the program runs.
"""
import argparse
import dataclasses
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUN_TIMEOUT_S = 90  # a plain run takes a few seconds; the tools may take a few times that
MIN_PLAIN_CPU_S = 1.0
SETUPS = {"corvel": ["--corvel"], "fennick": ["--fennick"], "both": ["--corvel", "--fennick"]}


@dataclasses.dataclass
class Case:
    name: str
    argv: list  # run in a fresh work directory
    prepare: str = ""  # shell commands run plainly in that directory first
    after: str = ""  # shell commands run plainly afterwards; their output is compared too
    track: str = ""  # programs tracked beside argv[0] ("persist.track.malloc.program")
    stdin: str = ""  # file fed to the program
    root: bool = False  # only as root (skipped otherwise)


SORT_INPUT = """awk 'BEGIN { srand(7); for (i = 0; i < 400000; i++)
  printf "%08x %d.%d %s\\n", int(rand() * 4294967295), int(rand() * 100000), i,
         substr("abcdefghijklmnopqrstuvwxyz", int(rand() * 20) + 1, 4) }' > big.txt && mkdir sorttmp"""

# Nested subshells in a pipeline and in command substitution, between bursts
# of arithmetic, so that bash forks before and after the plug-ins start.
BASH_NESTED = r"""
s=0; h=0
for ((i = 0; i < 200; i++)); do
  x=$( (echo a; (echo b)) | wc -l )
  y=$(printf '%s\n' "$h" | (read v; echo $((v % 7))))
  s=$((s + x + y))
  for ((j = 0; j < 1400; j++)); do h=$(( (h * 31 + j + i) % 1000003 )); done
done
echo "$s $h"
"""

# sh counts for half a second of CPU, then execs through env into another
# sh that counts on, which execs a shell that execs env, which execs sleep.
# On the way, programs started without the tools' preload show the signal
# mask they inherited, which must be the plain run's.
EXEC_CHAIN = r"""
i=0; while [ $i -lt 700000 ]; do i=$((i + 1)); done; echo "sh counted to $i"
env -u LD_PRELOAD grep SigBlk /proc/self/status
exec env sh -c 'j=0; while [ $j -lt 900000 ]; do j=$((j + 1)); done
  echo "env sh counted to $j"; env -u LD_PRELOAD grep SigBlk /proc/self/status
  exec sh -c "exec env sleep 2"'
"""

COMPRESS_INPUT = """awk 'BEGIN { srand(3); for (i = 0; i < 180000; i++)
  printf "%d %08x %s\\n", i, int(rand() * 4294967295),
         substr("the quick brown fox jumps over the lazy dog", int(rand() * 30) + 1, 12) }' > data.txt"""

COMPRESS_PIPE = """gzip -n -9 < data.txt | gzip -d | xz -T2 --block-size=1MiB -3 | tee data.xz \\
  | xz -d | cksum; gzip -n -c < data.txt | cksum"""

# setpriv keeps its capabilities across the uid change and raises them
# again on its own thread before it changes the gid and groups; the
# program it starts counts, then says who it is and what it may do.
SETPRIV_WORK = r"""
i=0; while [ $i -lt 1500000 ]; do i=$((i + 1)); done; echo "counted to $i"
id; grep -E '^(Cap|NoNewPrivs)' /proc/self/status
"""

CASES = [
    Case("sort", ["sort", "-S", "1M", "-T", "sorttmp", "-k3,3", "-k2,2g", "big.txt"],
         prepare=SORT_INPUT, after="ls sorttmp | wc -l"),
    Case("bash", ["bash", "-c", BASH_NESTED]),
    Case("exec_chain", ["sh", "-c", EXEC_CHAIN]),
    Case("exec_chain_all_tracked", ["sh", "-c", EXEC_CHAIN], track="env,sleep"),
    Case("make", ["make", "-s", "-j2", "-f", str(HERE / "tree.mk"), "all"],
         after="find out -type f | sort | xargs cat | cksum"),
    Case("python3", ["python3", str(HERE / "threads.py")]),
    Case("perl", ["perl", str(HERE / "hash_fork.pl")]),
    Case("sqlite3", ["sqlite3", "items.db"], stdin=str(HERE / "table.sql"),
         after="sqlite3 items.db 'PRAGMA integrity_check; SELECT count(*), sum(grp) FROM item'"),
    Case("git", ["sh", str(HERE / "history.sh")], track="git",
         after="cd repo && git status --porcelain && git rev-list --all | wc -l"),
    Case("gzip_xz", ["sh", "-c", COMPRESS_PIPE], prepare=COMPRESS_INPUT, track="gzip,xz",
         after="xz -d < data.xz | cksum"),
    Case("setpriv", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", SETPRIV_WORK],
         root=True),
    Case("setpriv_keep_groups", ["setpriv", "--reuid=65534", "--regid=65534", "--keep-groups", "--inh-caps=-all",
                                 "sh", "-c", SETPRIV_WORK], root=True),
]
SKIPPED = 77  # the exit status of a case skipped here


def environment(work):
    """Nothing of the caller's environment: fixed locale, zone, dates, seeds,
    a home of its own, no user configuration."""
    for sub in ("home", "t", "run"):
        (work / sub).mkdir(mode=0o700)
    date = "2020-01-01T00:00:00Z"
    return {
        "PATH": "/usr/bin:/bin", "HOME": str(work / "home"), "TMPDIR": str(work / "t"),
        "TERNIX_RUNTIME_DIR": str(work / "run"), "LC_ALL": "C", "LANG": "C", "TZ": "UTC",
        "PYTHONHASHSEED": "0", "PERL_HASH_SEED": "0", "PERL_PERTURB_KEYS": "0",
        "GIT_CONFIG_NOSYSTEM": "1", "GIT_AUTHOR_NAME": "A U Thor",
        "GIT_AUTHOR_EMAIL": "author@example.org", "GIT_COMMITTER_NAME": "C O Mitter",
        "GIT_COMMITTER_EMAIL": "committer@example.org", "GIT_AUTHOR_DATE": date,
        "GIT_COMMITTER_DATE": date,
    }


@dataclasses.dataclass
class Outcome:
    status: int = 0  # exit status; 128 + N for signal N
    stdout: bytes = b""
    stderr: bytes = b""
    hung: bool = False
    stuck: list = dataclasses.field(default_factory=list)  # what a hung run's processes waited in
    cpu_s: float = 0.0
    wall_s: float = 0.0


def run(argv, work, env, stdin_path=""):
    """Runs argv in its own process group under the time limit; the group
    is killed afterwards in any case, so nothing it left behind lives on."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    outcome = Outcome()
    try:
        child = subprocess.Popen(argv, cwd=work, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
    except OSError as error:
        return Outcome(status=127, stderr=("cannot run %s: %s" % (argv[0], error)).encode())
    finally:
        if stdin_path:
            stdin.close()
    try:
        outcome.stdout, outcome.stderr = child.communicate(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        # Still running, or something it started still holds its output open.
        outcome.hung = True
        outcome.stuck = group_members(child.pid)
        kill_group(child.pid)
        outcome.stdout, outcome.stderr = child.communicate()
    kill_group(child.pid)
    rc = child.returncode
    outcome.status = 128 - rc if rc < 0 else rc
    outcome.wall_s = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    outcome.cpu_s = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return outcome


def group_members(pgid):
    """One line per process of the group: name, state and the kernel
    function it waits in (a futex for a lock, a pipe, a wait4)."""
    lines = []
    for pid in sorted((entry for entry in os.listdir("/proc") if entry.isdigit()), key=int):
        try:
            stat = Path("/proc", pid, "stat").read_text()
            waits = sorted({Path(task, "wchan").read_text() or "-" for task in Path("/proc", pid, "task").iterdir()})
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        state, parent, group = stat[stat.rindex(")") + 2:].split()[:3]
        if int(group) == pgid:
            lines.append("pid %s (%s), parent %s, state %s, threads wait in %s" % (pid, name, parent, state, ", ".join(waits)))
    return lines


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def shell(script, work, env):
    """A plain helper step (prepare, after); its failure is the case's."""
    outcome = run(["sh", "-c", script], work, env)
    if outcome.hung or outcome.status != 0:
        raise SystemExit("step failed (%s): %s\n%s" % (describe_status(outcome), script,
                                                       outcome.stderr.decode(errors="replace")))
    return outcome.stdout.decode(errors="replace")


def describe_status(outcome):
    if outcome.hung:
        return "hang: no end within %d s, process group killed" % RUN_TIMEOUT_S
    status = outcome.status
    if status > 128:
        try:
            name = signal.Signals(status - 128).name
        except ValueError:
            name = "signal %d" % (status - 128)
        return "status %d (signal %s)" % (status, name)
    return "status %d" % status


# Log lines at error or fatal priority, report headings, abort messages.
NOTABLE = re.compile(r"^\S+ \S+ +\d+ +\d+ [EF] |^==== |Abort message|killed by signal")


def stderr_summary(stderr, notable=12, last=12):
    lines = stderr.decode(errors="replace").splitlines()
    picked = [line for line in lines if NOTABLE.search(line)][:notable]
    text = ""
    if picked:
        text += "--- what stderr reports:\n" + "\n".join(picked) + "\n"
    return text + "--- last %d lines of stderr:\n" % last + "\n".join(lines[-last:])


def first_difference(expected, got):
    """Where two outputs part, with a little of each from there on."""
    at = next((i for i, (a, b) in enumerate(zip(expected, got)) if a != b), min(len(expected), len(got)))
    return ("first difference at byte %d (plain has %d bytes, this run %d): plain %r, this run %r"
            % (at, len(expected), len(got), expected[at:at + 48], got[at:at + 48]))


def execute(case, setup, ternix):
    work = Path(tempfile.mkdtemp(prefix="rp-"))
    try:
        env = environment(work)
        if case.prepare:
            shell(case.prepare, work, env)
        argv = case.argv
        if setup != "plain":
            names = ",".join([os.path.basename(argv[0])] + ([case.track] if case.track else []))
            argv = [ternix, "run", *SETUPS[setup], "--set", "persist.track.malloc.program=" + names,
                    "--", *argv]
        stdin = case.stdin
        outcome = run(argv, work, env, stdin)
        checked = "" if outcome.hung or not case.after else shell(case.after, work, env)
        return outcome, checked
    finally:
        shutil.rmtree(work, ignore_errors=True)


def kept_files(results, name):
    return results / (name + ".stdout"), results / (name + ".json")


def keep_plain(outcome, checked, results, name):
    """The plain run is the reference: it must succeed and be long enough."""
    stdout_file, result_file = kept_files(results, name)
    result_file.unlink(missing_ok=True)
    problems = []
    if outcome.hung or outcome.status != 0:
        problems.append(describe_status(outcome))
    if outcome.cpu_s < MIN_PLAIN_CPU_S:
        problems.append("only %.2f s of CPU: too short to reach the plug-ins' start-up" % outcome.cpu_s)
    if not problems:
        results.mkdir(parents=True, exist_ok=True)
        stdout_file.write_bytes(outcome.stdout)
        result_file.write_text(json.dumps({"status": outcome.status, "checked": checked}))
    return problems


def compare_with_plain(outcome, checked, results, case):
    stdout_file, result_file = kept_files(results, case.name)
    plain = json.loads(result_file.read_text())
    plain_stdout = stdout_file.read_bytes()
    problems = []
    if outcome.hung:
        problems.append(describe_status(outcome))
    elif outcome.status != plain["status"]:
        problems.append("%s where the plain run ended with status %d" % (describe_status(outcome), plain["status"]))
    if outcome.stdout != plain_stdout:
        problems.append("stdout differs: " + first_difference(plain_stdout, outcome.stdout))
    if not outcome.hung and checked != plain["checked"]:
        problems.append("the check afterwards (%s) differs: %s"
                        % (case.after, first_difference(plain["checked"].encode(), checked.encode())))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="print the names of the cases")
    parser.add_argument("--ternix", help="the ternix program")
    parser.add_argument("--results", help="where the plain runs keep their results")
    parser.add_argument("case", nargs="?")
    parser.add_argument("setup", nargs="?", choices=["plain", *SETUPS])
    args = parser.parse_args()
    if args.list:
        print(";".join(case.name for case in CASES))
        return 0
    cases = {case.name: case for case in CASES}
    if not args.results or args.case not in cases or not args.setup or (args.setup != "plain" and not args.ternix):
        parser.error("needs --results, a known case, a setup, and --ternix for the tools")
    case = cases[args.case]
    label = case.name + (" plain" if args.setup == "plain" else " under " + " ".join(SETUPS[args.setup]))
    if case.root and os.geteuid() != 0:
        print("%s: skipped: needs root (the program gives up root)" % label)
        return SKIPPED
    if args.setup != "plain" and not kept_files(Path(args.results), case.name)[1].exists():
        print("%s: FAILED: no result of the plain run in %s" % (label, args.results))
        return 1
    outcome, checked = execute(case, args.setup, args.ternix)
    print("%s: %s, %.2f s CPU, %.2f s wall, %d bytes of output"
          % (label, describe_status(outcome), outcome.cpu_s, outcome.wall_s, len(outcome.stdout)))
    for line in outcome.stuck:
        print("  " + line)
    if args.setup == "plain":
        problems = keep_plain(outcome, checked, Path(args.results), case.name)
    else:
        problems = compare_with_plain(outcome, checked, Path(args.results), case)
    if problems:
        print("%s: FAILED:\n  %s\n%s" % (label, "\n  ".join(problems), stderr_summary(outcome.stderr)))
        return 1
    print("%s: %s" % (label, "kept as the reference" if args.setup == "plain"
                      else "same status, output and check as the plain run"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
