#!/usr/bin/python3
"""zkm-station's live view in a real pty, read by a terminal emulator library.

A station with simulated phones and seeded faults (failure lines far wider
than the terminal) runs in a pty of 80, 100 and 170 columns, and in one too
short for all its ports; everything it
writes goes through pyte's screen model, as a terminal would show it. The
station's first line names a library path of wide characters and an escape
sequence. On every screen the station has finished drawing:

  - no row is wrapped (its last column stays empty) and no row starts in the
    middle of a line: each starts as one of the station's lines starts, or
    as the library's message box line does (it writes that to standard
    error itself; the station shows it above the block);
  - the live block is there once: every port's line, in order (or as many
    as fit and a row saying how many do not), and the line database's status
    line under them; no port line stands anywhere else;
  - the first line, where it is on the screen, is exactly its head that fits
    (wide characters whole, the escape shown as text, the title untouched).

Mid-run the pty is resized (TIOCSWINSZ and SIGWINCH) and the same holds at
the new size. Without a terminal the station writes plain lines with no
escape sequence.

  station_terminal_test.py --station BIN --pkg-tool BIN --library LIB --root SOURCE_DIR
"""
import argparse
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from testkit import check, fail, test_loopback  # noqa: E402

PORTS = 8
PHONES = 6
# Seeded: the same phones fail on every run. No silent agent: its stage
# timeout would cost real seconds.
FAULTS = "seed=11,drop=0.3,wrong-agent=0.15"
# (columns, rows) at the start and after the resize; the last is too short for every port at first.
SIZES = [((80, 40), (120, 40)), ((100, 40), (80, 40)), ((170, 40), (100, 40)), ((80, 10), (100, 14))]
RUN_BOUND_S = 90
# The line database is never reached (nothing listens on port 1): the status line says so.
LINE_DB = "host=127.0.0.1 port=1 dbname=zkm connect_timeout=2"
# Wide characters, then what would set the terminal's title if it got through raw.
HOSTILE_DIR = "\u30b9\u30c6\u30fc\u30b7\u30e7\u30f3" * 12 + "\x1b]2;PWNED\x07"

PORT_LINE = re.compile(r"P(\d\d) (?!phone \d)")
LINE_STARTS = re.compile(r"(P\d\d |zkm-station: |>>> |\+\d+ more ports|\[ZKM410\] )")


def clean(text):
    """What the station shows of a text from outside: control characters as '?'."""
    return "".join("?" if ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 else c for c in text)


def head_that_fits(text, columns, wcwidth):
    out, used = "", 0
    for c in text:
        w = max(wcwidth(c), 0)
        if used + w > columns:
            break
        out += c
        used += w
    return out


def rows_of(screen):
    """Each row's text, wide characters once (pyte leaves an empty cell after them)."""
    return ["".join(screen.buffer[y][x].data for x in range(screen.columns)) for y in range(screen.lines)]


class Checker:
    def __init__(self, pyte, columns, rows, first_line):
        self.pyte = pyte
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.first_line = first_line
        self.widths = [columns]
        self.cut_by_resize = set()
        self.screens = 0
        self.first_line_seen = 0
        self.failures_seen = 0

    def resize(self, columns, rows):
        self.screen.resize(rows, columns)
        self.widths.append(columns)
        self.cut_by_resize |= set(rows_of(self.screen))

    def feed(self, data):
        self.stream.feed(data)

    def check_screen(self, what, final=False):
        """The screen as it stands once the station has finished drawing its block."""
        screen = self.screen
        width = screen.columns
        rows = rows_of(screen)
        shown = "\n".join("|" + r.rstrip() for r in rows)
        where = "%s at %d columns:\n%s" % (what, width, shown)
        check(screen.title == "", "the terminal's title was set to %r: an escape got through raw; %s" %
              (screen.title, where))
        for y in range(screen.lines):
            # A narrower terminal cuts what it showed before (pyte does not reflow): that is no wrap.
            check(screen.buffer[y][width - 1].data in (" ", "") or rows[y] in self.cut_by_resize,
                  "row %d fills the last column (wraps); %s" % (y, where))
        end = len(rows)
        if final:
            heads = [i for i, r in enumerate(rows) if r.startswith("Port  Phones  Passed")]
            check(heads, "no summary table on the final screen; " + where)
            end = heads[-1] - 1  # the blank line before it
        texts = [r.rstrip() for r in rows[:end]]
        for y, text in enumerate(texts):
            check(text == "" or LINE_STARTS.match(text), "row %d starts in the middle of a line; %s" % (y, where))
            if text.startswith("zkm-station: /"):
                # A row drawn before a resize keeps the width it was drawn at.
                heads = [head_that_fits(self.first_line, w - 1, self.wcwidth) for w in self.widths]
                cut = rows[y] in self.cut_by_resize and any(h.startswith(text) for h in heads)
                check(text in heads or cut, "the first line is not its head that fits:\n  %r\n  %s\n%s" %
                      (text, "\n  ".join(repr(h) for h in heads), where))
                self.first_line_seen += 1
            if re.match(r"P\d\d phone \d+: FAIL", text):
                self.failures_seen += 1
        if final and screen.lines < 2 * PORTS + 8:
            return  # the summary table has pushed the block off a short terminal
        # The block is one row shorter than the terminal: ports, the line database's line, and
        # where the ports do not all fit a row that says how many it leaves out.
        shown = PORTS if PORTS + 2 <= screen.lines else screen.lines - 3
        block = [(y, int(m.group(1))) for y, m in ((y, PORT_LINE.match(t)) for y, t in enumerate(texts)) if m]
        check([p for _, p in block] == list(range(1, shown + 1)),
              "port lines %s, not each of 1-%d once in order; %s" % ([p for _, p in block], shown, where))
        first = block[0][0]
        check([y for y, _ in block] == list(range(first, first + shown)), "the port lines are not one block; " + where)
        below = [t for t in texts[first + shown:] if t]
        if shown < PORTS:
            check(below and below[0].startswith("+%d more ports" % (PORTS - shown)),
                  "no row says how many ports are left out; " + where)
            below = below[1:]
        check(below and below[0].startswith("zkm-station: line database: "),
              "no line database status line under the ports; " + where)
        for y, _ in block:
            # Every port line keeps the phone counts, at the narrowest width too.
            check(re.search(r" pass \d+ fail \d+$", texts[y]), "port line %d lost its counts; %s" % (y, where))
            if "aiting" in texts[y]:
                check(re.search(r"bridge port 40\d\d\b", texts[y]), "a waiting port's name is cut; " + where)
        self.screens += 1

    def wcwidth(self, c):
        from wcwidth import wcwidth
        return wcwidth(c)


def set_size(fd, size):
    columns, rows = size
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


# Each redraw starts by moving the cursor up over the block drawn before.
REDRAW = re.compile(rb"\x1b\[\d+A")


def run_in_pty(pyte, args, size, new_size, first_line):
    width = size[0]
    master, slave = os.openpty()
    set_size(slave, size)
    env = dict(os.environ, TERM="xterm")
    env.pop("NO_COLOR", None)
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, env=env,
                            start_new_session=True)
    os.close(slave)
    checker = Checker(pyte, width, size[1], first_line)
    pending = b""
    draws = 0
    resized = False
    skip = 0  # draws that may have been made at the old width
    deadline = time.monotonic() + RUN_BOUND_S
    try:
        while True:
            if time.monotonic() > deadline:
                fail("zkm-station did not end within %d s at %d columns" % (RUN_BOUND_S, width))
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO: every writer of the pty's other side is gone
                data = b""
            if not data:
                break
            pending += data
            # Up to each redraw's start the screen shows a finished block.
            while True:
                m = REDRAW.search(pending, 1)
                if not m:
                    break
                checker.feed(pending[:m.start()])
                pending = pending[m.start():]
                draws += 1
                if skip > 0:
                    skip -= 1
                else:
                    checker.check_screen("screen %d" % draws)
            if not resized and draws >= 5 and (checker.failures_seen > 0 or draws >= 10):
                # The window is resized while the station runs: everything it
                # wrote so far was shown at the old width.
                os.kill(proc.pid, signal.SIGSTOP)
                while select.select([master], [], [], 0.2)[0]:
                    pending += os.read(master, 65536)
                checker.feed(pending)
                pending = b""
                set_size(master, new_size)
                checker.resize(*new_size)
                os.kill(proc.pid, signal.SIGCONT)
                os.kill(proc.pid, signal.SIGWINCH)
                resized = True
                skip = 1  # a redraw the station was in the middle of goes on at the old width
        checker.feed(pending)
        code = proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(master)
    check(code in (0, 1), "zkm-station ended with %d at %d columns" % (code, width))
    check(resized, "the station ended before the resize at %d columns (%d draws)" % (width, draws))
    checker.check_screen("the final screen", final=True)
    if size[1] >= 20:  # a short terminal's block leaves the lines above it no room to be seen
        check(checker.first_line_seen > 0, "the first line was never on the screen at %d columns" % width)
        check(checker.failures_seen > 0, "no failed phone's line was on the screen at %d columns" % width)
    print("%dx%d -> %dx%d: %d draws, %d screens checked" % (size + new_size + (draws, checker.screens)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--station", required=True)
    ap.add_argument("--pkg-tool", required=True)
    ap.add_argument("--library", required=True)
    ap.add_argument("--root", required=True)
    opts = ap.parse_args()

    subprocess.run([os.path.join(opts.root, "scripts", "ensure-deps.sh"), "python3-pyte"], check=True)
    import pyte

    work = tempfile.TemporaryDirectory(prefix="zkm-terminal-test-")
    pkg = os.path.join(work.name, "sample.pkg")
    subprocess.run([opts.pkg_tool, "make-sample", pkg], check=True, stdout=subprocess.DEVNULL)
    hostile = os.path.join(work.name, HOSTILE_DIR)
    os.mkdir(hostile)
    library = os.path.join(hostile, "libzkm410.so")
    os.symlink(os.path.abspath(opts.library), library)
    first_line = "zkm-station: " + clean(library) + " (model "

    for size, new_size in SIZES:
        run = os.path.join(work.name, "%dx%d" % size)
        os.mkdir(run)
        args = [opts.station, "--package", pkg, "--library", library, "--simulate", "--fast", "--simulate-faults",
                FAULTS, "--ports", "1-%d" % PORTS, "--phones", str(PHONES), "--listen", test_loopback(),
                "--db", os.path.join(run, "station.db"), "--log-dir", os.path.join(run, "logs"),
                "--line-db", LINE_DB]
        run_in_pty(pyte, args, size, new_size, first_line)

    # Without a terminal: plain lines, no escape sequence of the station's own.
    run = os.path.join(work.name, "plain")
    os.mkdir(run)
    args = [opts.station, "--package", pkg, "--simulate", "--fast", "--simulate-faults", FAULTS,
            "--ports", "1-2", "--phones", "2", "--listen", test_loopback(), "--db", os.path.join(run, "station.db")]
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=RUN_BOUND_S)
    check(done.returncode in (0, 1), "zkm-station without a terminal ended with %d" % done.returncode)
    check(b"\x1b" not in done.stderr and b"\r" not in done.stderr,
          "escape sequences without a terminal:\n" + done.stderr.decode("utf-8", "replace"))
    check(re.search(rb"^P01 phone 1: (PASS|FAIL)", done.stderr, re.M), "no phone result line without a terminal")
    print("PASS")


if __name__ == "__main__":
    main()
