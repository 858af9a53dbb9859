#!/usr/bin/python3
"""Time to first render of a --report page of N textures in Debian's chromium.

Makes N distinct textures from the shipped samples (each shifted and with its channels
reordered), runs palettise over them with --report, then opens the page from file:// in headless
chromium RUNS times, each in a fresh profile, and prints the page's size and the medians of:
  first paint            first-contentful-paint, from the start of the navigation
  table ready            the page's script has wired sorting, filter and viewer
  first pictures         the first row's source, result and difference are on screen
  load                   the load event: the whole file parsed

Usage: scripts/report-render-time.py PALETTISE [N=1000] [RUNS=5]
Needs Debian's chromium, chromium-driver, python3-selenium and python3-pil.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "..", "examples", "DazIruv2")


def make_textures(folder, count):
    samples = sorted(f for f in os.listdir(SAMPLES) if f.endswith(".bmp"))
    pictures = [Image.open(os.path.join(SAMPLES, f)).convert("RGB") for f in samples]
    orders = ["RGB", "RBG", "GRB", "GBR", "BRG", "BGR"]
    for i in range(count):
        picture = pictures[i % len(pictures)]
        shifted = ImageChops.offset(picture, (i * 37) % picture.width, (i * 91) % picture.height)
        channels = dict(zip("RGB", shifted.split()))
        order = orders[(i // len(pictures)) % len(orders)]
        Image.merge("RGB", [channels[c] for c in order]).save(
            os.path.join(folder, "%04d_%s" % (i, samples[i % len(samples)])))


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ["--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,1000"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


TIMES = """
const navigation = performance.getEntriesByType('navigation')[0];
const paint = performance.getEntriesByName('first-contentful-paint')[0];
const mark = (name) => { const m = performance.getEntriesByName(name)[0]; return m ? m.startTime : null; };
return {paint: paint ? paint.startTime : null, ready: mark('palettise-table-ready'),
        pictures: mark('palettise-first-pictures'), load: navigation.loadEventEnd};
"""


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    palettise = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp(prefix="palettise-render-")
    try:
        folder = os.path.join(work, "textures")
        os.mkdir(folder)
        make_textures(folder, count)
        page = os.path.join(work, "report.html")
        subprocess.run([palettise, "--no-window", "--no-wait", "-q", "-j0", "--seed=content",
                        "--report", page, folder], check=True)
        size = os.path.getsize(page)
        print(f"{count} textures: page {size / 1e6:.1f} MB, {size / count / 1e3:.1f} kB a texture")
        times = []
        for run in range(runs):
            driver = browser(os.path.join(work, f"profile-{run}"))
            try:
                driver.get("file://" + page)
                WebDriverWait(driver, 300).until(lambda d: d.execute_script(
                    "return document.readyState === 'complete' && "
                    "performance.getEntriesByName('palettise-first-pictures').length > 0 && "
                    "performance.getEntriesByType('navigation')[0].loadEventEnd > 0"))
                times.append(driver.execute_script(TIMES))
            finally:
                driver.quit()
        for key, label in [("paint", "first paint"), ("ready", "table ready"),
                           ("pictures", "first pictures"), ("load", "load")]:
            values = [t[key] for t in times if t[key] is not None]
            print(f"  {label:15} median {statistics.median(values):8.1f} ms"
                  f"  (of {len(values)}: {min(values):.1f} to {max(values):.1f})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
