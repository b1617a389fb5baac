#!/usr/bin/python3
"""Checks the fleet page in headless Chromium against what the line database holds.

  fleet_page.py URL EXPECT.json SCREENSHOT.png

EXPECT.json: {"online": ["a", ...], "offline": ["c"], "stations": {"a": {"passed": N, "failed": N}},
              "totals": {"passed": N, "failed": N}, "open": "a", "ports": 16}
Exit 0 when the page shows it within the time bound, 1 with the difference otherwise. With "open", the
station's ports are shot as SCREENSHOT-station.png.
"""
import json
import os
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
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


def shown(driver, expect):
    """What the page shows that differs from expect; empty when it all matches."""
    problems = []
    tiles = {t.get_attribute("data-station"): t for t in driver.find_elements(By.CSS_SELECTOR, ".tile")}
    want = set(expect["online"]) | set(expect["offline"])
    if set(tiles) != want:
        problems.append(f"tiles {sorted(tiles)} != {sorted(want)}")
    for name, state in [(n, "online") for n in expect["online"]] + [(n, "offline") for n in expect["offline"]]:
        tile = tiles.get(name)
        if tile is None:
            continue
        got = tile.find_element(By.CSS_SELECTOR, ".state").text.lower()
        if got != state:
            problems.append(f"{name} shows {got}, not {state}")
        for field, value in expect["stations"].get(name, {}).items():
            text = tile.find_element(By.CSS_SELECTOR, f'[data-field="{field}"]').text
            if text != str(value):
                problems.append(f"{name} {field} {text} != {value}")
    for field, value in expect["totals"].items():
        text = driver.find_element(By.ID, f"total-{field}").text
        if text != str(value):
            problems.append(f"total {field} {text} != {value}")
    return problems


def main():
    url, expect_path, screenshot = sys.argv[1:4]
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
        if expect.get("open"):
            # A station's tile opens that station's ports.
            driver.find_element(By.CSS_SELECTOR, f'.tile[data-station="{expect["open"]}"]').click()
            deadline = time.time() + BOUND_S
            ports = []
            while time.time() < deadline:
                ports = driver.find_elements(By.CSS_SELECTOR, "#detail .port")
                if len(ports) == expect["ports"]:
                    break
                time.sleep(0.2)
            if len(ports) != expect["ports"]:
                driver.save_screenshot(screenshot)
                print(f"fleet page: {len(ports)} ports shown for {expect['open']}, not {expect['ports']}")
                return 1
            time.sleep(0.5)
            driver.save_screenshot(screenshot.replace(".png", "-station.png"))
        print("fleet page matches; screenshot", screenshot)
        return 0
    finally:
        driver.quit()


if __name__ == "__main__":
    sys.exit(main())
