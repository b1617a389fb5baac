#!/usr/bin/python3
"""The last test of a run: no process that a test started outlives the run.

A process belongs to the run when it carries ZKM_TEST_RUN=<build tree> in its
environment (every test has it, and every process a test starts inherits it),
or when its program lies under the build tree, and when it started after the
CTest process that runs this check, and no other CTest still running is among
their ancestors. Such processes get a bounded while to end (a server's
guardian stops it once its test is gone); any still alive then fails the
check, named with its parent, working folder and command line. Processes of
an earlier run, or of another run going on in the same tree, are listed but
fail nothing.

  leftovers.py --tree BUILD_DIR [--wait SECONDS]
"""
import argparse
import os
import re
import sys
import time


def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return None


def stat_of(pid):
    """(ppid, start time in clock ticks) of a process, or None once it is gone."""
    text = read("/proc/%d/stat" % pid)
    if text is None:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[19])


def ancestors(pid):
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        s = stat_of(pid)
        if s is None:
            break
        pid = s[0]
    return seen


def under_another_runner(pid, runner):
    """Whether a live CTest other than ours is among the process's ancestors:
    then it belongs to another run of the same tree, still going."""
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        if pid == runner:
            return False
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "ctest":
                return True
        except OSError:
            pass
        s = stat_of(pid)
        if s is None:
            return False
        pid = s[0]
    return False


def under(path, tree):
    return path is not None and (path == tree or path.startswith(tree + os.sep))


def secret_free(text):
    """A command line as it may be shown: no password, whatever form it took."""
    text = re.sub(r"(password\s*=\s*)('[^']*'|\S+)", r"\1***", text, flags=re.I)
    return re.sub(r"(://[^/:@\s]+:)[^@\s]+@", r"\1***@", text)


def members(tree, markers, skip):
    """{pid: (ppid, start, description)} of the processes that belong to a run of this tree."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        pid = int(name)
        if pid in skip:
            continue
        environ = read("/proc/%d/environ" % pid, "rb")
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            exe = None
        marked = environ is not None and not markers.isdisjoint(environ.split(b"\0"))
        if not marked and not under(exe, tree):
            continue
        s = stat_of(pid)
        if s is None:
            continue
        try:
            cwd = os.readlink("/proc/%d/cwd" % pid)
        except OSError:
            cwd = "?"
        cmdline = (read("/proc/%d/cmdline" % pid, "rb") or b"").replace(b"\0", b" ").decode("utf-8", "replace")
        found[pid] = (s[0], s[1], "pid %d (parent %d) in %s: %s" % (pid, s[0], cwd, secret_free(cmdline.strip())))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True, help="the build tree whose run this is")
    ap.add_argument("--wait", type=float, default=30, help="seconds the run's processes get to end")
    opts = ap.parse_args()
    tree = os.path.realpath(opts.tree)
    markers = {("ZKM_TEST_RUN=" + t).encode() for t in (tree, os.path.abspath(opts.tree))}
    skip = ancestors(os.getpid())
    runner = stat_of(os.getppid())
    since = runner[1] if runner else 0

    deadline = time.monotonic() + opts.wait
    while True:
        found = members(tree, markers, skip)
        ours = {pid: m for pid, m in found.items() if m[1] >= since and not under_another_runner(pid, os.getppid())}
        if not ours or time.monotonic() >= deadline:
            break
        time.sleep(0.2)
    for pid, m in sorted(found.items()):
        if pid not in ours:
            print("note: of another run of this tree: " + m[2])
    if ours:
        print("FAIL: %d process(es) of this run outlived it by %.0f s:" % (len(ours), opts.wait))
        for pid, m in sorted(ours.items()):
            print("  " + m[2])
        return 1
    print("no process of the run outlived it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
