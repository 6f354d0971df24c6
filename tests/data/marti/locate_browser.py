#!/usr/bin/env python3
"""Shares a position through the locate page as a person would.

Usage: locate_browser.py URL SHOT_DIR

Opens URL in headless Chromium with geolocation allowed and a position
emulated, types a name and a message, presses "Send my location", waits for
the page's answer, then sends again from another position. Prints every
status line the page shows ("status: ...") and saves the page in the light
and the dark colour scheme as SHOT_DIR/locate-light.png and locate-dark.png.
Exits 0 when both reports were answered as sent.
"""

import sys
import tempfile
import time
from urllib.parse import urlsplit

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

SENT = "Sent. Keep this page open and send again if you move."


def status_after_click(driver, limit=30.0):
    """Clears the status line, presses the button and waits for the answer."""
    driver.execute_script("document.getElementById('status').textContent = '';")
    driver.find_element(By.ID, "send").click()
    end = time.monotonic() + limit
    text = ""
    while time.monotonic() < end:
        text = driver.find_element(By.ID, "status").text
        if text and text != "Finding your location...":
            break
        time.sleep(0.1)
    print("status: " + text, flush=True)
    return text


def main():
    url, shots = sys.argv[1], sys.argv[2]
    parts = urlsplit(url)
    origin = f"{parts.scheme}://{parts.netloc}"
    with tempfile.TemporaryDirectory(prefix="kelb-chromium-") as profile:
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    "--no-first-run", "--window-size=520,720", f"--user-data-dir={profile}"):
            opts.add_argument(arg)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        try:
            driver.execute_cdp_cmd("Browser.grantPermissions",
                                   {"origin": origin, "permissions": ["geolocation"]})
            driver.execute_cdp_cmd("Emulation.setGeolocationOverride",
                                   {"latitude": 48.8566, "longitude": 2.3522, "accuracy": 35})
            driver.get(url)
            driver.find_element(By.ID, "name").send_keys("River Patrol 2")
            driver.find_element(By.ID, "remarks").send_keys("Two people on the north bank")
            first = status_after_click(driver)

            driver.execute_cdp_cmd("Emulation.setGeolocationOverride",
                                   {"latitude": 48.86, "longitude": 2.35, "accuracy": 20})
            second = status_after_click(driver)

            for scheme in ("light", "dark"):
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                       {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                time.sleep(0.2)
                driver.save_screenshot(f"{shots}/locate-{scheme}.png")
        finally:
            driver.quit()
    return 0 if first == SENT and second == SENT else 1


if __name__ == "__main__":
    sys.exit(main())
