#!/usr/bin/python3
"""The operator page in a real headless Chromium against a real zkm-station.

Sixteen simulated phones with seeded faults: the tiles move through the
stages, end passed or failed with the code's text, and the page's counters
match the station's database. The page shows "station offline" while the
station is away and picks up the next station process by itself. A
screenshot of the finished board is saved in the output directory.

  station_page_browser_test.py --station BIN --pkg-tool BIN --root SOURCE_DIR --out DIR
"""
import argparse
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from testkit import check, fail, test_loopback  # noqa: E402

PORTS = 16
PHONES_PER_PORT = 3
# Seeded: the same phones fail on every run. No silent agent: its stage
# timeout would cost real seconds.
FAULTS = "seed=11,drop=0.25,wrong-agent=0.1,refuse=0.004"
STATION = "bench-7.line_2"
# Markup in a name from outside (the station keeps to its name rule, a state
# from elsewhere need not) is shown as text, never parsed: served fixed.
HOSTILE_STATION = "bench-7 <b>line 2</b>"
BROWSER_PACKAGES = ["chromium", "chromium-driver", "python3-selenium"]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def wait_for(what, predicate, timeout_s, interval_s=0.1):
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            value = predicate()
        except Exception as e:  # an element the page redrew between finding it and reading it
            if type(e).__name__ != "StaleElementReferenceException":
                raise
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            fail("timed out after %.0f s waiting for %s" % (timeout_s, what))
        time.sleep(interval_s)


class Station:
    """zkm-station as a child process; its display goes to a file."""

    def __init__(self, args, workdir, name):
        self.err_path = os.path.join(workdir, name + ".stderr")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.err)

    def text(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def page_url(self):
        def found():
            if self.proc.poll() is not None:
                fail("zkm-station ended (%d) before serving the page:\n%s" % (self.proc.returncode, self.text()))
            m = re.search(r"operator page at (http://[0-9.]+:[0-9]+/)", self.text())
            return m.group(1) if m else None
        return wait_for("the station's page address", found, 20)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                fail("zkm-station did not stop on Ctrl-C")
        self.err.close()
        return self.proc.returncode


# Collects, per tile, every distinct (state, word, stage, reason) the page rendered.
OBSERVER_JS = """
window.__seen = {};
const note = () => {
  for (const t of document.querySelectorAll('#tiles .tile')) {
    const port = t.dataset.port;
    const s = [t.className, t.querySelector('.word').textContent, t.querySelector('.stage').textContent,
               t.querySelector('.reason').textContent].join('|');
    (window.__seen[port] = window.__seen[port] || {})[s] = 1;
  }
};
new MutationObserver(note).observe(document.getElementById('tiles'),
                                   {subtree: true, childList: true, characterData: true, attributes: true});
note();
"""

TILES_JS = """
return [...document.querySelectorAll('#tiles .tile')].map(t => ({
  port: Number(t.dataset.port), state: t.dataset.state, cls: t.className,
  word: t.querySelector('.word').textContent, stage: t.querySelector('.stage').textContent,
  reason: t.querySelector('.reason').textContent,
  passes: t.querySelector('.passes').textContent, failures: t.querySelector('.failures').textContent,
  note: t.querySelector('.note').textContent, last: t.querySelector('.last').textContent}));
"""


def start_browser(webdriver, Options, Service, profile):
    options = Options()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    browser.set_window_size(1600, 1200)
    return browser


def station_args(opts, pkg, address, port, db, phones):
    # Pauses at 3 %: the reset countdown lasts 2.4 s, so the page's one poll a
    # second sees tiles mid-phone.
    return [opts.station, "--package", pkg, "--simulate", "--pause-scale", "3", "--simulate-faults", opts.faults,
            "--ports", "1-%d" % PORTS, "--phones", str(phones), "--listen", address,
            "--http", "%s:%d" % (address, port), "--hold", "--db", db, "--station", STATION]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--station", required=True)
    ap.add_argument("--pkg-tool", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--faults", default=FAULTS)
    ap.add_argument("--fixed-server", required=True, help="serves the page over fixed JSON")
    opts = ap.parse_args()

    subprocess.run([os.path.join(opts.root, "scripts", "ensure-deps.sh")] + BROWSER_PACKAGES, check=True)
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    os.makedirs(opts.out, exist_ok=True)
    work = tempfile.TemporaryDirectory(prefix="zkm-web-test-")
    pkg = os.path.join(work.name, "sample.pkg")
    subprocess.run([opts.pkg_tool, "make-sample", pkg], check=True, stdout=subprocess.DEVNULL)
    address = test_loopback()
    db = os.path.join(work.name, "station.db")

    station = Station(station_args(opts, pkg, address, 0, db, PHONES_PER_PORT), work.name, "first")
    url = station.page_url()
    port = int(url.rsplit(":", 1)[1].strip("/"))
    browser = start_browser(webdriver, Options, Service, os.path.join(work.name, "profile"))
    try:
        browser.set_script_timeout(10)
        browser.get(url)
        wait_for("sixteen tiles", lambda: len(browser.execute_script(TILES_JS)) == PORTS, 15)
        browser.execute_script(OBSERVER_JS)
        wait_for("a tile at work", lambda: browser.execute_script(
            "return document.querySelectorAll('#tiles .tile.working, #tiles .tile.resetting').length >= 4;"), 30, 0.05)
        browser.save_screenshot(os.path.join(opts.out, "station-page-running.png"))

        # Every port ends on its last phone's result.
        total = str(PORTS * PHONES_PER_PORT)
        wait_for("every port to finish",
                 lambda: browser.find_element("id", "t-phones").text == total and
                 all(t["state"] in ("passed", "failed") for t in browser.execute_script(TILES_JS)), 60, 0.25)
        time.sleep(1.5)  # one more poll, so the charts have the last phones too
        tiles = {t["port"]: t for t in browser.execute_script(TILES_JS)}
        seen = browser.execute_script("return window.__seen;")
        # The run has served its phones and the station holds: no longer LIVE.
        wait_for("the FINISHED badge", lambda: browser.find_element("id", "link").text == "FINISHED", 10)
        shot = os.path.join(opts.out, "station-page.png")
        browser.save_screenshot(shot)
        print("screenshot: " + shot)

        rows = read_rows(db)
        check(len(rows) == PORTS * PHONES_PER_PORT, "%d phone rows, expected %d" % (len(rows), PORTS * PHONES_PER_PORT))
        check_endpoints(url, rows)
        check_tiles(tiles, seen, rows)
        check_totals(browser, rows)
        check(browser.find_element("id", "station-name").text == STATION, "station name not shown")

        # The station goes away: the page says so, and picks up the next one.
        station.stop()
        wait_for("the offline banner",
                 lambda: browser.execute_script("return !document.getElementById('offline').hidden;"), 10)
        check("station offline" in browser.find_element("id", "offline").text, "offline banner text")
        station = Station(station_args(opts, pkg, address, port, db + ".2", 1), work.name, "second")
        station.page_url()
        wait_for("the page to come back online",
                 lambda: browser.execute_script("return document.getElementById('offline').hidden;"), 15)
        wait_for("the new station's counters",
                 lambda: browser.find_element("id", "t-phones").text == str(PORTS), 60, 0.25)
        station.stop()
        check_fixed_states(opts, browser, work.name, address)
        check_records_failing(opts, browser, work.name, address)
        check_screens(opts, browser, work.name, address)
    finally:
        browser.quit()
        station.stop()
    print("ok")


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".000Z"


HOSTILE = "<img src=x onerror=window.__pwned=1>"


def check_fixed_states(opts, browser, workdir, address):
    """Every kind of tile, with result codes and a hostile text, from fixed JSON."""
    import json
    now = time.time()
    fail_code = {"result": "failed", "code": 3055, "code_name": "FS_OUT_OF_RESERVE",
                 "code_text": "FS image: out of reserved blocks: a pool had no free block to replace a bad one",
                 "stage": "FS image 1", "cause_class": "phone",
                 "remedy": "The phone's flash is worn out: retire the phone.",
                 "cause_detail": "FS image, data block 0: pool 0 has no free reserve block", "retire": True,
                 "duration_s": 31.5, "ended_at": iso(now - 60)}
    hostile = dict(fail_code, code=3001, code_name="AGENT_GEOMETRY_REFUSED", code_text=HOSTILE, stage=HOSTILE,
                   cause_class="line", remedy=HOSTILE, retire=False)
    passed = {"result": "passed", "code": 0, "code_name": None, "code_text": None, "stage": None,
              "duration_s": 88.0, "ended_at": iso(now - 30)}
    def port(n, state, **kw):
        p = {"port": n, "state": state, "stage": "", "progress": 0, "countdown_s": None, "phone": 1,
             "passes": 0, "failures": 0, "elapsed_s": 1.0, "last": None}
        p.update(kw)
        return p
    state = {"station": HOSTILE_STATION, "now": iso(now), "started_at": iso(now - 600),
             "package": {"path": "/srv/fw.pkg", "sha256": "ab" * 32}, "library": {"path": "/x", "version": "v"},
             "totals": {"phones": 3, "passed": 1, "failed": 2, "yield": 1 / 3, "units_per_hour": 18.0},
             "ports": [port(1, "failed", last=fail_code, failures=1),
                       port(2, "working", stage="FS image 1: Writing", progress=42),
                       port(3, "resetting", stage="Waiting for Reset 37 sec..", progress=100, countdown_s=37),
                       port(4, "waiting", stage="Waiting for phone", last=hostile,
                            flag="check the cable / fixture of slot 4"),
                       port(5, "idle"),
                       port(6, "passed", last=passed, passes=1)]}
    phones = [dict(fail_code, port=1, phone=1), dict(fail_code, port=1, phone=2), dict(hostile, port=4, phone=1),
              dict(passed, port=6, phone=1)]
    paths = []
    for name, doc in (("state.json", state), ("phones.json", phones)):
        paths.append(os.path.join(workdir, name))
        with open(paths[-1], "w") as f:
            json.dump(doc, f)
    server = subprocess.Popen([opts.fixed_server, address] + paths, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        m = re.match(r"serving (http://\S+)", line)
        check(m is not None, "fixed server said %r" % line)
        browser.get(m.group(1))
        wait_for("the fixed tiles", lambda: len(browser.execute_script(TILES_JS)) == 6, 10)
        wait_for("the failure chart", lambda: "FS_OUT_OF_RESERVE" in browser.find_element("id", "c-codes").text, 10)
        tiles = {t["port"]: t for t in browser.execute_script(TILES_JS)}
        want = {1: ("failed", "FAILED", "at FS image 1", "3055 FS_OUT_OF_RESERVE: FS image: out of reserved blocks: a pool had no free block to replace a bad one"),
                2: ("working", "42%", "FS image 1: Writing", ""),
                3: ("resetting", "37 s", "Flashed: phone restarting", ""),
                4: ("failed waiting", "FAILED", "at " + HOSTILE, "3001 AGENT_GEOMETRY_REFUSED: " + HOSTILE),
                5: ("idle", "IDLE", "", ""),
                6: ("passed", "PASSED", "in 88.0 s", "")}
        for n, (cls, word, stage, reason) in want.items():
            got = tiles[n]
            check((got["cls"], got["word"], got["stage"], got["reason"]) == ("tile " + cls, word, stage, reason),
                  "fixed P%02d shows %r" % (n, got))
        # The flagged slot says so on its tile (class and remedy are in the box a touch opens).
        check(tiles[4]["note"] == "check the cable / fixture of slot 4", "fixed P04 note %r" % tiles[4])
        check(tiles[6]["note"] == "", "fixed P06 note %r" % tiles[6])
        codes = browser.find_element("id", "c-codes").text
        # Long labels are cut to fit the chart.
        check(re.search(r"3055 FS_OUT_OF_RESERVE: FS image.*\n2\n", codes) is not None,
              "failure chart: %r" % codes)
        check(browser.execute_script("return window.__pwned === undefined && document.querySelector('main img, svg img') === null;"),
              "a text from the station was parsed as markup")
        check(browser.find_element("id", "station-name").text == HOSTILE_STATION, "station name not shown as text")
        check(browser.execute_script("return document.querySelector('#bar b') === null;"), "markup was parsed")
        browser.save_screenshot(os.path.join(opts.out, "station-page-fixed.png"))
    finally:
        server.terminate()
        server.wait(timeout=10)


def serve_fixed(opts, workdir, address, state, phones):
    """The fixed server over these documents, and the URL it serves."""
    import json
    paths = []
    for name, doc in (("state.json", state), ("phones.json", phones)):
        paths.append(os.path.join(workdir, name))
        with open(paths[-1], "w") as f:
            json.dump(doc, f)
    server = subprocess.Popen([opts.fixed_server, address] + paths, stdout=subprocess.PIPE, text=True)
    line = server.stdout.readline()
    m = re.match(r"serving (http://\S+)", line)
    if m is None:
        server.terminate()
        fail("fixed server said %r" % line)
    return server, m.group(1)


def check_records_failing(opts, browser, workdir, address):
    """Records that cannot be saved: a banner, every tile says it, a paused port shows PAUSED."""
    now = time.time()
    text = "records cannot be saved: disk full; flashing paused"
    notice = "records cannot be saved: disk full"
    def port(n, state, **kw):
        p = {"port": n, "state": state, "stage": "", "progress": 0, "countdown_s": None, "phone": 4,
             "passes": 3, "failures": 0, "elapsed_s": 1.0, "last": None, "notice": notice}
        p.update(kw)
        return p
    state = {"station": "fixed", "now": iso(now), "started_at": iso(now - 600),
             "package": {"path": "/srv/fw.pkg", "sha256": "ab" * 32}, "library": {"path": "/x", "version": "v"},
             "totals": {"phones": 6, "passed": 6, "failed": 0, "yield": 1.0, "units_per_hour": 36.0},
             "records": {"state": "failing", "held": 1, "lost": 0, "fault": "disk full",
                         "error": "database /x.db: database or disk is full", "text": text},
             "ports": [port(1, "paused", stage=text), port(2, "working", stage="FS image 1: Writing", progress=42)]}
    server, url = serve_fixed(opts, workdir, address, state, [])
    try:
        browser.get(url)
        wait_for("the records banner",
                 lambda: browser.execute_script("return !document.getElementById('records').hidden;"), 10)
        check(browser.find_element("id", "records").text == text, "records banner: %r" % browser.find_element("id", "records").text)
        wait_for("the two tiles", lambda: len(browser.execute_script(TILES_JS)) == 2, 10)
        tiles = {t["port"]: t for t in browser.execute_script(TILES_JS)}
        # The station's trouble stands on each tile's note line (a paused port says it as its stage).
        want = {1: ("tile paused", "PAUSED", text, "", ""),
                2: ("tile working", "42%", "FS image 1: Writing", "", notice)}
        for n, shown in want.items():
            got = tiles[n]
            check((got["cls"], got["word"], got["stage"], got["reason"], got["note"]) == shown,
                  "records P%02d shows %r" % (n, got))
        browser.save_screenshot(os.path.join(opts.out, "station-page-records.png"))
    finally:
        server.terminate()
        server.wait(timeout=10)
    # Saved again: the banner goes.
    state["records"] = {"state": "ok", "held": 0, "lost": 0, "fault": None, "error": None, "text": None}
    state["ports"] = [port(1, "waiting", stage="Waiting for phone", notice=None)]
    server, url = serve_fixed(opts, workdir, address, state, [])
    try:
        browser.get(url)
        wait_for("one tile", lambda: len(browser.execute_script(TILES_JS)) == 1, 10)
        check(browser.execute_script("return document.getElementById('records').hidden;"), "records banner still shown")
    finally:
        server.terminate()
        server.wait(timeout=10)


SCREENS = [(1024, 768), (1366, 768), (1920, 1080)]
LONG_REASON = ("4014 BOOTLOADER_FAILED: bootloader: the phone did not answer the second stage's start command "
               "within its time bound")

# Every box on the page that is cut: its text, whether it says so with an
# ellipsis, and whether it is cut in height (never allowed).
CLIPPED_JS = """
const out = [];
for (const e of document.querySelectorAll('body *')) {
  if (e.closest('svg') || e.closest('[hidden]') || e.closest('.detail')) continue;
  if (![...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())) continue;
  const cs = getComputedStyle(e);
  const wide = e.scrollWidth > e.clientWidth + 1, tall = e.scrollHeight > e.clientHeight + 1;
  if (!wide && !tall) continue;
  out.push({text: e.textContent, cls: e.className, wide, tall,
            ellipsis: cs.textOverflow === 'ellipsis' && cs.whiteSpace === 'nowrap' && cs.overflowX === 'hidden'});
}
return out;
"""

BOXES_JS = """
const box = e => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; };
return {view: [innerWidth, innerHeight], scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        tiles: Object.fromEntries([...document.querySelectorAll('#tiles .tile')].map(t => [t.dataset.port, box(t)])),
        charts: [...document.querySelectorAll('.chart')].map(box), foot: box(document.getElementById('foot')),
        word: parseFloat(getComputedStyle(document.querySelector('#tiles .tile .word')).fontSize)};
"""


def screens_state(now, turn):
    """Sixteen ports in every state there is; turn moves each state one port on, so every tile changes."""
    failed = {"phone": 3, "result": "failed", "code": 4014, "code_name": "BOOTLOADER_FAILED",
              "code_text": LONG_REASON.split(": ", 1)[1], "stage": "Bootloader", "duration_s": 12.5,
              "ended_at": iso(now - 20), "cause_class": "phone", "remedy": "put the phone aside for repair",
              "cause_detail": "no answer after 3 tries"}
    passed = {"phone": 2, "result": "passed", "code": 0, "code_name": None, "code_text": None, "stage": None,
              "duration_s": 88.0, "ended_at": iso(now - 30)}
    kinds = [
        dict(state="failed", last=failed, failures=1, phone=3, flag="check the cable / fixture of slot 1"),
        dict(state="working", stage="FS image 1: Writing", progress=42),
        dict(state="resetting", stage="Waiting for Reset 37 sec..", progress=100, countdown_s=37),
        dict(state="waiting", stage="Waiting for phone", last=failed, phone=4, failures=1),
        dict(state="waiting", stage="Waiting for phone on /dev/ttyCOM45"),
        dict(state="passed", last=passed, passes=1, phone=2),
        dict(state="working", stage="Bootloader: Sending", progress=7),
        dict(state="waiting", stage="Waiting for phone", last=passed, phone=3, passes=2,
             problem="bridge port 4008 is used by another program", port_events=3),
        dict(state="idle"),
        dict(state="working", stage="FS image 2: Verifying", progress=96),
        dict(state="resetting", stage="Waiting for Reset 5 sec..", progress=100, countdown_s=5),
        dict(state="failed", last=dict(failed, code=3055, code_name="FS_OUT_OF_RESERVE",
                                        code_text="FS image: out of reserved blocks: a pool had no free block",
                                        stage="FS image 1"), failures=2, phone=5),
        dict(state="paused", stage="records cannot be saved: disk full; flashing paused"),
        dict(state="stopped", stage="stopped"),
        dict(state="working", stage="NFB images: Writing", progress=63),
        dict(state="waiting", stage="Waiting for phone", last=failed, phone=2, failures=1),
    ]
    ports = []
    for n in range(1, PORTS + 1):
        p = {"port": n, "stage": "", "progress": 0, "countdown_s": None, "phone": 1, "passes": 0, "failures": 0,
             "elapsed_s": 1.0, "last": None}
        p.update(kinds[(n - 1 + turn) % len(kinds)])
        ports.append(p)
    return {"station": "bench-7.line_2", "now": iso(now), "started_at": iso(now - 3600), "run": "running",
            "package": {"path": "/srv/firmware/zkm410-release-2026-12.pkg", "sha256": "ab" * 32},
            "library": {"path": "/x", "version": "1.4.2"},
            "totals": {"phones": 1234, "passed": 1180, "failed": 54, "yield": 1180 / 1234, "units_per_hour": 1187.0},
            "ports": ports}


def write_json(path, doc):
    import json
    with open(path + ".new", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".new", path)


def check_screens(opts, browser, workdir, address):
    """Sixteen ports fit each station screen: no scrolling, tiles that keep their boxes whatever their
    states, cut texts with their ellipsis, the whole reason on a touch. Screenshots of each size."""
    now = time.time()
    # One phone every 20 s for 20 minutes: 45 in the last quarter hour, 180/h (not 60 in 20 min).
    phones = [{"port": 1 + i % PORTS, "phone": 1 + i // PORTS, "result": "failed" if i % 9 == 0 else "passed",
               "code": 4014 if i % 9 == 0 else 0, "code_name": "BOOTLOADER_FAILED" if i % 9 == 0 else None,
               "code_text": "bootloader: no answer" if i % 9 == 0 else None, "stage": None,
               "duration_s": 60.0 + i % 30, "ended_at": iso(now - 10 - i * 20)} for i in range(60)]
    server, url = serve_fixed(opts, workdir, address, screens_state(now, 0), phones)
    state_path = os.path.join(workdir, "state.json")
    try:
        for width, height in SCREENS:
            write_json(state_path, screens_state(now, 0))
            browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
            browser.get(url)
            wait_for("sixteen tiles", lambda: len(browser.execute_script(TILES_JS)) == PORTS, 10)
            wait_for("the charts", lambda: "BOOTLOADER_FAILED" in browser.find_element("id", "c-codes").text, 10)
            size = "%dx%d" % (width, height)
            b = browser.execute_script(BOXES_JS)
            check(b["view"] == [width, height], "%s: the window is %s" % (size, b["view"]))
            check(b["scroll"][0] <= width and b["scroll"][1] <= height,
                  "%s: the page scrolls (%s)" % (size, b["scroll"]))
            for what, (x, y, w, h) in list(b["tiles"].items()) + [("charts", c) for c in b["charts"]] + [("foot", b["foot"])]:
                check(x >= 0 and y >= 0 and x + w <= width + 0.5 and y + h <= height + 0.5,
                      "%s: %s at %s reaches out of the window" % (size, what, (x, y, w, h)))
            # One size for all (the grid's rows share fractions of a pixel).
            ws = [w for (_, _, w, _) in b["tiles"].values()]
            hs = [h for (_, _, _, h) in b["tiles"].values()]
            check(max(ws) - min(ws) < 1 and max(hs) - min(hs) < 1,
                  "%s: tiles of different sizes %s" % (size, sorted(set(zip(ws, hs)))))
            # Large type: the big word stays readable from across the bench.
            check(b["word"] >= 30, "%s: the tiles' word is %.0f px" % (size, b["word"]))
            clipped = browser.execute_script(CLIPPED_JS)
            bad = [c for c in clipped if c["tall"] or not c["ellipsis"]]
            check(not bad, "%s: texts cut without their ellipsis: %s" % (size, bad))
            tiles = {t["port"]: t for t in browser.execute_script(TILES_JS)}
            # The failed tile waiting for phone 4 names phone 3, whose result it shows.
            check(tiles[4]["last"] == "phone 3" and tiles[4]["word"] == "FAILED", "%s: P04 %r" % (size, tiles[4]))
            check(tiles[3]["note"] == "Leave it in; ready the next phone", "%s: P03 %r" % (size, tiles[3]))
            check(tiles[1]["note"] == "check the cable / fixture of slot 1", "%s: P01 %r" % (size, tiles[1]))
            check(tiles[8]["note"] == "bridge port 4008 is used by another program", "%s: P08 %r" % (size, tiles[8]))
            # A waiting port names its device whole, whatever the screen.
            check(tiles[5]["stage"] == "Waiting for phone" and tiles[5]["reason"] == "on /dev/ttyCOM45",
                  "%s: P05 %r" % (size, tiles[5]))
            check(not [c for c in clipped if "ttyCOM45" in c["text"]], "%s: P05's device is cut" % size)
            check(browser.find_element("id", "t-uph").text == "180", "%s: units/h %r over 15 min" %
                  (size, browser.find_element("id", "t-uph").text))
            check(browser.find_element("id", "link").text == "LIVE", "%s: badge %r" % (size, browser.find_element("id", "link").text))
            shot = os.path.join(opts.out, "station-page-%s.png" % size)
            browser.save_screenshot(shot)
            print("screenshot: " + shot)

            # Every tile changes state under the open page: no box moves.
            write_json(state_path, screens_state(now, 5))
            wait_for("the states to move", lambda: browser.execute_script(TILES_JS)[0]["word"] == "PASSED", 10)
            moved = browser.execute_script(BOXES_JS)["tiles"]
            check(moved == b["tiles"], "%s: the tiles moved with their states: %s -> %s" % (size, b["tiles"], moved))
            bad = [c for c in browser.execute_script(CLIPPED_JS) if c["tall"] or not c["ellipsis"]]
            check(not bad, "%s: after the change, texts cut without their ellipsis: %s" % (size, bad))
            write_json(state_path, screens_state(now, 0))
            wait_for("the states back", lambda: browser.execute_script(TILES_JS)[0]["word"] == "FAILED", 10)

            # P01's reason is cut on the tile; a touch shows it whole, with its class and remedy.
            browser.find_element("css selector", '#tiles .tile[data-port="1"]').click()
            detail = wait_for("the opened tile", lambda: browser.execute_script(
                "const d = document.getElementById('detail');"
                "return !d.hidden && d.dataset.port === '1' && d.offsetHeight > 0 ? d.innerText : null;"), 5)
            for want in (LONG_REASON, "phone", "put the phone aside for repair", "no answer after 3 tries",
                         "check the cable / fixture of slot 1"):
                check(want in detail.replace("\n", " "), "%s: the opened tile lacks %r: %r" % (size, want, detail))
            opened = browser.execute_script(BOXES_JS)
            check(opened["tiles"] == b["tiles"] and opened["scroll"] == b["scroll"],
                  "%s: opening a tile moved the page" % size)
            # All of it in sight: inside the window, nothing to scroll to.
            x, y, w, h, sw, sh = browser.execute_script(
                "const d = document.getElementById('detail'), r = d.getBoundingClientRect();"
                "return [r.left, r.top, r.width, r.height, d.scrollWidth - d.clientWidth, d.scrollHeight - d.clientHeight];")
            check(x >= 0 and y >= 0 and x + w <= width and y + h <= height and sw <= 1 and sh <= 1,
                  "%s: the opened tile is not all in sight: %s" % (size, (x, y, w, h, sw, sh)))
            browser.save_screenshot(os.path.join(opts.out, "station-page-%s-open.png" % size))
            browser.find_element("id", "detail").click()  # a touch on it closes it
            wait_for("the tile to close", lambda: browser.execute_script(
                "return document.getElementById('detail').hidden;"), 5)

        # Fewer ports get larger tiles, on the smallest screen too, still without scrolling.
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 1024, "height": 768, "deviceScaleFactor": 1, "mobile": False})
        words = {}
        for n in (6, 1):
            few = screens_state(now, 0)
            few["ports"] = few["ports"][:n]
            write_json(state_path, few)
            wait_for("%d tiles" % n, lambda: len(browser.execute_script(TILES_JS)) == n, 10)
            b = browser.execute_script(BOXES_JS)
            check(b["scroll"][0] <= 1024 and b["scroll"][1] <= 768, "%d ports: the page scrolls (%s)" % (n, b["scroll"]))
            hs = [h for (_, _, _, h) in b["tiles"].values()]
            check(max(hs) - min(hs) < 1, "%d ports: tiles of different sizes" % n)
            bad = [c for c in browser.execute_script(CLIPPED_JS) if c["tall"] or not c["ellipsis"]]
            check(not bad, "%d ports: texts cut without their ellipsis: %s" % (n, bad))
            words[n] = b["word"]
        check(words[1] > words[6] > 30, "the word does not grow with fewer ports: %s" % words)

        # The run ended: FINISHED, not LIVE.
        done = screens_state(now, 0)
        done["run"] = "finished"
        write_json(state_path, done)
        wait_for("the FINISHED badge", lambda: browser.find_element("id", "link").text == "FINISHED", 10)
    finally:
        browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        server.terminate()
        server.wait(timeout=10)


def read_rows(db):
    """The phones the station recorded in its database."""
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    con.row_factory = sqlite3.Row
    rows = [dict(r) for r in con.execute("SELECT port, phone, result, code, code_name, code_text, stage FROM phones")]
    con.close()
    return rows


def check_tiles(tiles, seen, rows):
    check(sorted(tiles) == list(range(1, PORTS + 1)), "tiles for ports %s" % sorted(tiles))
    moving = 0
    for port in range(1, PORTS + 1):
        t = tiles[port]
        mine = [r for r in rows if r["port"] == port]
        passed = sum(1 for r in mine if r["result"] == "passed")
        check(t["passes"] == "✔ %d" % passed, "P%02d shows %r, database has %d passed" % (port, t["passes"], passed))
        check(t["failures"] == "✘ %d" % (len(mine) - passed),
              "P%02d shows %r, database has %d failed" % (port, t["failures"], len(mine) - passed))
        last = max(mine, key=lambda r: r["phone"])
        want = "passed" if last["result"] == "passed" else "failed"
        check(want in t["cls"].split(), "P%02d ends as %r, its last phone %s" % (port, t["cls"], want))
        check(t["word"] == want.upper(), "P%02d says %r" % (port, t["word"]))
        check(t["last"] == "phone %d" % last["phone"], "P%02d says %r after phone %d" % (port, t["last"], last["phone"]))
        if want == "failed" and last["code_text"]:
            check(last["code_text"] in t["reason"], "P%02d reason %r lacks %r" % (port, t["reason"], last["code_text"]))
        states = {s.split("|")[0].split()[1] for s in seen.get(str(port), {})}
        if states & {"working", "resetting"}:
            moving += 1
    # The page polls once a second: most tiles were caught mid-phone.
    check(moving >= PORTS // 2, "only %d tiles seen working or resetting: %s" % (moving, seen))
    texts = [s for port in seen.values() for s in port]
    check(any(s.startswith("tile working|") and re.match(r"tile working\|\d+%\|.+", s) for s in texts),
          "no tile showed a stage with its progress")
    check(any(re.match(r"tile resetting\|\d+ s\|", s) for s in texts), "no tile showed the reset countdown")


def check_endpoints(url, rows):
    """The station's JSON: the state's totals and the recent phones are the database's."""
    import json
    import urllib.error
    import urllib.request
    def get(path):
        with urllib.request.urlopen(url.rstrip("/") + path, timeout=5) as r:
            check(r.headers["Content-Type"] == "application/json; charset=utf-8", path + " content type")
            return json.load(r)
    state = get("/api/state")
    passed = sum(1 for r in rows if r["result"] == "passed")
    check(state["totals"]["phones"] == len(rows) and state["totals"]["passed"] == passed,
          "state totals %s, database %d phones %d passed" % (state["totals"], len(rows), passed))
    check(state["station"] == STATION, "station name %r" % state["station"])
    phones = get("/api/phones?limit=1000")
    check(sorted((p["port"], p["phone"], p["result"]) for p in phones) ==
          sorted((r["port"], r["phone"], r["result"]) for r in rows), "/api/phones differs from the database")
    check(len(get("/api/phones?limit=5")) == 5, "limit=5")
    try:
        get("/api/phones?limit=100000")
        fail("limit=100000 accepted")
    except urllib.error.HTTPError as e:
        check(e.code == 400, "limit=100000 answered %d" % e.code)


def check_totals(browser, rows):
    passed = sum(1 for r in rows if r["result"] == "passed")
    text = lambda i: browser.find_element("id", i).text
    check(text("t-phones") == str(len(rows)), "page shows %s phones, database %d" % (text("t-phones"), len(rows)))
    check(text("t-passed") == str(passed), "page shows %s passed, database %d" % (text("t-passed"), passed))
    check(text("t-failed") == str(len(rows) - passed), "page shows %s failed" % text("t-failed"))
    check(text("t-yield") == "%.1f%%" % (100.0 * passed / len(rows)), "yield %s" % text("t-yield"))


if __name__ == "__main__":
    main()
