#!/usr/bin/python3
"""Checks the fleet page in headless Chromium against what the line database holds.

  fleet_page.py URL EXPECT.json SCREENSHOT.png

EXPECT.json: {"online": ["a", ...], "offline": ["c"], "stopped": ["d"], "stations": {"a": {"passed": N, "failed": N}},
              "totals": {"passed": N, "failed": N}, "open": "a", "ports": 16, "contained": true,
              "records": {"a": "records cannot be saved: ...", "b": ""},
              "unit": {"code": "SN-1", "rows": [["a", "failed"], ["b", "passed"]]}}
Exit 0 when the page shows it within the time bound, 1 with the difference otherwise. With "unit", the
code is typed into the search box and its attempts (station, result) are read from the table, shot as
SCREENSHOT-unit.png. With "open", the station's ports are shot as SCREENSHOT-station.png and the detail must
carry the station's name. With "contained", every tile keeps its name inside itself and no tile covers
another. With "records", a station's tile says what its state says of its records ("" for nothing).
An offline tile says for how long it has been silent and wears the alarm colour; a stopped one says when it
stopped and nothing of busy ports. With "ports_shown" ({"2": {"class": "failed", "texts": [...]}}), the opened
station's ports carry those classes and texts, and none shows a text of "raw" (the library's own words). With
"db_down" ({"ready": PATH}), once the page matches PATH is written; the test then stops the line database,
and the page must keep its tiles under a banner "line database unreachable since ..." (shot as
SCREENSHOT-db-down.png).
"""
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By

BOUND_S = 30


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# What the page shows, read in one script: the page redraws its tiles on every
# poll, and a script runs between two redraws, never across one (element by
# element, a loaded machine can take longer than the page's poll and read
# nothing but elements already replaced).
SNAPSHOT = """
    const text = e => e ? e.innerText.trim() : null;
    return {
      tiles: [...document.querySelectorAll('.tile')].map(t => ({
        name: t.dataset.station,
        state: text(t.querySelector('.state')),
        since: text(t.querySelector('.since')),
        colour: getComputedStyle(t).borderLeftColor,
        fields: Object.fromEntries([...t.querySelectorAll('[data-field]')].map(f => [f.dataset.field, text(f)])),
        records: [...t.querySelectorAll('.records')].map(text),
      })),
      totals: Object.fromEntries([...document.querySelectorAll('[id^="total-"]')]
                                 .map(e => [e.id.slice('total-'.length), text(e)])),
    };"""


def shown(driver, expect):
    """What the page shows that differs from expect; empty when it all matches."""
    problems = []
    page = driver.execute_script(SNAPSHOT)
    tiles = {t["name"]: t for t in page["tiles"]}
    stopped = expect.get("stopped", [])
    want = set(expect["online"]) | set(expect["offline"]) | set(stopped)
    if set(tiles) != want:
        problems.append(f"tiles {sorted(tiles)} != {sorted(want)}")
    for name, state in ([(n, "online") for n in expect["online"]] + [(n, "offline") for n in expect["offline"]] +
                        [(n, "stopped") for n in stopped]):
        tile = tiles.get(name)
        if tile is None:
            continue
        got = (tile["state"] or "").lower()
        if got != state:
            problems.append(f"{name} shows {got}, not {state}")
        since = tile["since"] or ""
        if state == "offline":
            colour = tile["colour"]
            if not since.startswith("no heartbeat for ") or colour != "rgb(255, 159, 26)":
                problems.append(f"{name} offline says {since!r} in {colour}")
        if state == "stopped" and (not since.startswith("stopped at ") or "busy" in since):
            problems.append(f"{name} stopped says {since!r}")
        if state == "online" and "ports busy" not in since:
            problems.append(f"{name} online says {since!r}")
        for field, value in expect["stations"].get(name, {}).items():
            text = tile["fields"].get(field)
            if text != str(value):
                problems.append(f"{name} {field} {text} != {value}")
    if expect.get("contained"):
        problems += overlaps(driver)
    for name, text in expect.get("records", {}).items():
        tile = tiles.get(name)
        shown = tile["records"] if tile is not None else []
        if shown != ([text] if text else []):
            problems.append(f"{name[:20]} says {shown} of its records, not {text!r}")
    for field, value in expect["totals"].items():
        text = page["totals"].get(field)
        if text != str(value):
            problems.append(f"total {field} {text} != {value}")
    return problems


def overlaps(driver):
    """Tiles that cover one another, and names that reach out of their tile."""
    boxes = driver.execute_script("""
        return [...document.querySelectorAll('.tile')].map(t => {
          const r = t.getBoundingClientRect(), n = t.querySelector('.name').getBoundingClientRect();
          return {name: t.dataset.station, tile: [r.left, r.top, r.right, r.bottom],
                  label: [n.left, n.top, n.right, n.bottom]};
        });""")
    problems = []
    for i, a in enumerate(boxes):
        t, n = a["tile"], a["label"]
        if n[0] < t[0] - 0.5 or n[1] < t[1] - 0.5 or n[2] > t[2] + 0.5 or n[3] > t[3] + 0.5:
            problems.append(f"the name of {a['name'][:20]}... reaches out of its tile")
        for b in boxes[i + 1:]:
            u = b["tile"]
            if t[0] < u[2] and u[0] < t[2] and t[1] < u[3] and u[1] < t[3]:
                problems.append(f"tiles {a['name'][:20]}... and {b['name'][:20]}... overlap")
    return problems


def main():
    url, expect_path, screenshot = sys.argv[1:4]
    sys.stdout = sys.stderr  # the test shows what its child wrote to standard error
    with open(expect_path) as f:
        expect = json.load(f)
    driver = browser()
    try:
        driver.get(url)
        deadline = time.time() + BOUND_S
        problems = ["page not loaded"]
        while time.time() < deadline:
            try:
                problems = shown(driver, expect)
            except Exception as e:  # the page redrew under us
                problems = [f"page changing: {e.__class__.__name__}"]
            if not problems:
                break
            time.sleep(0.3)
        if problems:
            driver.save_screenshot(screenshot)
            print("fleet page:", "; ".join(problems))
            return 1
        driver.save_screenshot(screenshot)
        if expect.get("unit"):
            box = driver.find_element(By.ID, "unit-code")
            box.send_keys(expect["unit"]["code"])
            driver.find_element(By.CSS_SELECTOR, "#unit-search button").click()
            deadline = time.time() + BOUND_S
            rows = []
            while time.time() < deadline:
                rows = driver.execute_script(
                    "return [...document.querySelectorAll('#unit-attempts tbody tr')]"
                    ".map(tr => [...tr.querySelectorAll('td')].map(td => td.innerText.trim()));")
                if [[r[2], r[5]] for r in rows if len(r) > 5] == expect["unit"]["rows"]:
                    break
                time.sleep(0.2)
            driver.save_screenshot(screenshot.replace(".png", "-unit.png"))
            if [[r[2], r[5]] for r in rows if len(r) > 5] != expect["unit"]["rows"]:
                print(f"fleet page: unit {expect['unit']['code']} shows {rows}, not {expect['unit']['rows']}")
                return 1
        if expect.get("open"):
            # A station's tile opens that station's ports. The page redraws its
            # tiles on every poll: a tile found just before a redraw is gone by
            # the click, and is looked up again.
            deadline = time.time() + BOUND_S
            while True:
                try:
                    # Found by its attribute's value, so that any name works (quotes, slashes).
                    [t for t in driver.find_elements(By.CSS_SELECTOR, ".tile")
                     if t.get_attribute("data-station") == expect["open"]][0].click()
                    break
                except (StaleElementReferenceException, IndexError):
                    if time.time() > deadline:
                        print(f"fleet page: the tile of {expect['open']} was redrawn under every click")
                        return 1
                    time.sleep(0.1)
            ports, title, meta = 0, "", ""
            while time.time() < deadline:
                ports, title, meta = driver.execute_script(
                    "const text = id => (document.getElementById(id) || {}).innerText || '';"
                    "return [document.querySelectorAll('#detail .port').length, text('detail-title'),"
                    " text('detail-meta')];")
                if ports == expect["ports"] and title.startswith(expect["open"]):
                    break
                time.sleep(0.2)
            if ports != expect["ports"] or not title.startswith(expect["open"]):
                driver.save_screenshot(screenshot)
                print(f"fleet page: {ports} ports shown for {expect['open']}, not {expect['ports']}; "
                      f"title {title!r}; meta {meta!r}")
                return 1
            time.sleep(0.5)
            if expect.get("ports_shown"):
                got = {}
                while time.time() < deadline:
                    # Read in one go: the view redraws on every poll.
                    got = {n: (c.split(), t) for n, c, t in driver.execute_script(
                        "return [...document.querySelectorAll('#detail .port')].map("
                        "p => [p.dataset.port, p.className, p.innerText]);")}
                    wrong = [n for n, w in expect["ports_shown"].items()
                             if n not in got or w["class"] not in got[n][0] or
                             not all(t in got[n][1].replace("\n", " ") for t in w["texts"])]
                    raw = [n for n, (_, text) in got.items() if expect.get("raw") and expect["raw"] in text]
                    if not wrong and not raw:
                        break
                    time.sleep(0.2)
                else:
                    driver.save_screenshot(screenshot)
                    print(f"fleet page: the station's ports show {got}, not {expect['ports_shown']} "
                          f"(and nothing of {expect.get('raw')!r})")
                    return 1
            driver.save_screenshot(screenshot.replace(".png", "-station.png"))
        if expect.get("db_down"):
            if expect.get("open"):
                driver.find_element(By.ID, "detail-close").click()
            tiles_now = "return [(document.getElementById('status') || {}).innerText || '',"\
                        " document.querySelectorAll('.tile').length];"
            count = driver.execute_script(tiles_now)[1]
            with open(expect["db_down"]["ready"], "w") as f:
                f.write("shown\n")
            deadline = time.time() + BOUND_S
            banner, tiles = "", 0
            while time.time() < deadline:
                banner, tiles = driver.execute_script(tiles_now)
                if banner.startswith("line database unreachable since ") and tiles == count:
                    break
                time.sleep(0.3)
            driver.save_screenshot(screenshot.replace(".png", "-db-down.png"))
            if not banner.startswith("line database unreachable since ") or tiles != count:
                print(f"fleet page: with the database down it says {banner!r} over {tiles} tiles, not {count}")
                return 1
        print("fleet page matches; screenshot", screenshot)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
