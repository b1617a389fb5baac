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

PORTS = 16
PHONES_PER_PORT = 3
# Seeded: the same phones fail on every run. No silent agent: its stage
# timeout would cost real seconds.
FAULTS = "seed=11,drop=0.25,wrong-agent=0.1,refuse=0.004"
# Markup in a name from outside is shown as text, never parsed.
STATION = "bench-7 <b>line 2</b>"
BROWSER_PACKAGES = ["chromium", "chromium-driver", "python3-selenium"]
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def test_loopback():
    """127.x.y.z of this process's own, as the C++ tests' helper makes it."""
    pid = os.getpid()
    low, mid, high = 1 + pid % 250, (pid // 250) % 256, (pid // 64000) % 256
    if (high, mid, low) == (0, 0, 1):
        low = 2
    return "127.%d.%d.%d" % (high, mid, low)


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def wait_for(what, predicate, timeout_s, interval_s=0.1):
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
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
  passes: t.querySelector('.passes').textContent, failures: t.querySelector('.failures').textContent}));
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
        shot = os.path.join(opts.out, "station-page.png")
        browser.save_screenshot(shot)
        print("screenshot: " + shot)

        rows = read_rows(db)
        check(len(rows) == PORTS * PHONES_PER_PORT, "%d phone rows, expected %d" % (len(rows), PORTS * PHONES_PER_PORT))
        check_endpoints(url, rows)
        check_tiles(tiles, seen, rows)
        check_totals(browser, rows)
        check(browser.find_element("id", "station-name").text == STATION, "station name not shown as text")
        check(browser.execute_script("return document.querySelector('#bar b') === null;"), "markup was parsed")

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
    fail_code = {"result": "failed", "code": 3055, "code_name": "kOutOfReservedBlocks",
                 "code_text": "FS image writer: out of reserved blocks", "stage": "FS image 1",
                 "duration_s": 31.5, "ended_at": iso(now - 60)}
    hostile = dict(fail_code, code=3001, code_name="kHostile", code_text=HOSTILE, stage=HOSTILE)
    passed = {"result": "passed", "code": 0, "code_name": None, "code_text": None, "stage": None,
              "duration_s": 88.0, "ended_at": iso(now - 30)}
    def port(n, state, **kw):
        p = {"port": n, "state": state, "stage": "", "progress": 0, "countdown_s": None, "phone": 1,
             "passes": 0, "failures": 0, "elapsed_s": 1.0, "last": None}
        p.update(kw)
        return p
    state = {"station": "fixed", "now": iso(now), "started_at": iso(now - 600),
             "package": {"path": "/srv/fw.pkg", "sha256": "ab" * 32}, "library": {"path": "/x", "version": "v"},
             "totals": {"phones": 3, "passed": 1, "failed": 2, "yield": 1 / 3, "units_per_hour": 18.0},
             "ports": [port(1, "failed", last=fail_code, failures=1),
                       port(2, "working", stage="FS image 1: Writing", progress=42),
                       port(3, "resetting", stage="Waiting for Reset 37 sec..", progress=100, countdown_s=37),
                       port(4, "waiting", stage="Waiting for phone", last=hostile),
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
        wait_for("the failure chart", lambda: "kOutOfReservedBlocks" in browser.find_element("id", "c-codes").text, 10)
        tiles = {t["port"]: t for t in browser.execute_script(TILES_JS)}
        want = {1: ("failed", "FAILED", "at FS image 1", "3055 kOutOfReservedBlocks: FS image writer: out of reserved blocks"),
                2: ("working", "42%", "FS image 1: Writing", ""),
                3: ("resetting", "37 s", "Phone resetting", ""),
                4: ("failed waiting", "FAILED", "at " + HOSTILE, "3001 kHostile: " + HOSTILE),
                5: ("idle", "IDLE", "", ""),
                6: ("passed", "PASSED", "in 88.0 s", "")}
        for n, (cls, word, stage, reason) in want.items():
            got = tiles[n]
            check((got["cls"], got["word"], got["stage"], got["reason"]) == ("tile " + cls, word, stage, reason),
                  "fixed P%02d shows %r" % (n, got))
        codes = browser.find_element("id", "c-codes").text
        # Long labels are cut to fit the chart.
        check(re.search(r"3055 kOutOfReservedBlocks: FS image writer.*\n2\n", codes) is not None,
              "failure chart: %r" % codes)
        check(browser.execute_script("return window.__pwned === undefined && document.querySelector('main img, svg img') === null;"),
              "a text from the station was parsed as markup")
        browser.save_screenshot(os.path.join(opts.out, "station-page-fixed.png"))
    finally:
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
