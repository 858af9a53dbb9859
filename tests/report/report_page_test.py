#!/usr/bin/env python3
"""The --report page in a real browser: Debian's chromium through chromedriver and selenium.

A run over a folder with a small texture, two of full size and a file that fails gives a page
that must load from file:// with no console error and no request beyond itself, decode every
picture, show the textures worst first with the PSNR this test computes from the files
themselves, and whose sorting, filter, viewer, difference gain and slider work.

Usage: report_page_test.py PALETTISE [-- unittest options]
With PALETTISE_REPORT_SCREENSHOTS set to a folder, the screenshots are kept there.
Exits 77 (skipped) when chromium, chromedriver, selenium or Pillow is missing.
"""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    from PIL import Image
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as missing:
    print(f"skipped: {missing} (Debian packages python3-selenium, python3-pil)")
    sys.exit(77)

PALETTISE = None
SIDE = 256


def quantise(b):
    """The load's quantisation: to the nearest multiple of 8, halves up, 252-255 to 248."""
    q = b + (b & 7)
    return min(q, 255) & ~7


def source_pixels(path):
    """The quantised source as the search sees it, over the part of the 256x256 it covers."""
    picture = Image.open(path).convert("RGBA")
    width, height = min(picture.width, SIDE), min(picture.height, SIDE)
    pixels = []
    for r, g, b, a in picture.crop((0, 0, width, height)).getdata():
        pixels.append((0, 0, 0) if a < 128 else (quantise(r), quantise(g), quantise(b)))
    return width, height, pixels


def result_pixels(path, width, height):
    return list(Image.open(path).convert("RGB").crop((0, 0, width, height)).getdata())


def psnr(a, b):
    squares = sum((x - y) ** 2 for p, q in zip(a, b) for x, y in zip(p, q))
    if squares == 0:
        return math.inf
    return 10 * math.log10(255 * 255 / (squares / (3 * len(a))))


def make_textures(folder):
    rng = random.Random(37)
    # A small one: a pattern with fine detail, which the magenta surround would flatter.
    small = Image.new("RGB", (40, 28))
    small.putdata([((x * 37 + y * 11) % 256, (x * y * 3) % 256, rng.randrange(256))
                   for y in range(28) for x in range(40)])
    small.save(os.path.join(folder, "small.png"))
    # A dense one, noise over stripes: the worst of the run.
    dense = Image.new("RGB", (SIDE, SIDE))
    dense.putdata([(rng.randrange(256), (x * 5) % 256, rng.randrange(256))
                   for y in range(SIDE) for x in range(SIDE)])
    dense.save(os.path.join(folder, "dense.png"))
    # A smooth one: the best.
    smooth = Image.new("RGB", (SIDE, SIDE))
    smooth.putdata([(x, y, (x + y) // 2) for y in range(SIDE) for x in range(SIDE)])
    smooth.save(os.path.join(folder, "smooth.bmp"))
    # A BMP cut short in its header.
    with open(os.path.join(folder, "broken.bmp"), "wb") as f:
        f.write(b"BM\x00\x01")


def browser(user_data):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ["--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--user-data-dir=" + user_data,
                     "--window-size=1400,1000", "--force-device-scale-factor=1",
                     # Any request for a host fails, and shows as a console error.
                     "--host-resolver-rules=MAP * ~NOTFOUND"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # chromium refuses to run as root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


class ReportPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="palettise-report-")
        folder = os.path.join(cls.work, "textures")
        os.mkdir(folder)
        make_textures(folder)
        cls.page = os.path.join(cls.work, "report.html")
        run = subprocess.run([PALETTISE, "--no-window", "--no-wait", "--seed=content", "-j2",
                              "--report", cls.page, folder],
                             capture_output=True, text=True, timeout=600)
        cls.status = run.returncode
        cls.stderr = run.stderr
        cls.expected = {}
        for line in run.stdout.splitlines():
            source, result, error = line.split("\t")[:3]
            width, height, pixels = source_pixels(source)
            cls.expected[source] = {
                "result": result, "error": int(error), "width": width, "height": height,
                "source_pixels": pixels,
                "result_pixels": result_pixels(result, width, height)}
            cls.expected[source]["psnr"] = psnr(pixels, cls.expected[source]["result_pixels"])
        cls.worst_first = sorted(cls.expected, key=lambda s: cls.expected[s]["psnr"])
        cls.driver = browser(os.path.join(cls.work, "chromium"))
        cls.driver.get("file://" + cls.page)
        WebDriverWait(cls.driver, 60).until(lambda d: d.execute_script(
            "return document.readyState === 'complete' && Array.from(document.querySelectorAll("
            "'#textures tbody tr')).every(r => r.dataset.pictures)"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.work, ignore_errors=True)

    def js(self, script, *arguments):
        return self.driver.execute_script(script, *arguments)

    def row_names(self):
        return self.js("return Array.from(document.querySelectorAll('#textures tbody tr'))"
                       ".filter(r => !r.hidden).map(r => r.cells[2].textContent)")

    def test_1_run_writes_the_page_and_tells_the_failure(self):
        self.assertEqual(self.status, 1, self.stderr)
        self.assertEqual(len(self.expected), 3, self.stderr)
        self.assertTrue(os.path.getsize(self.page) > 0)

    def test_2_page_loads_with_no_console_error_and_no_request(self):
        errors = [entry for entry in self.driver.get_log("browser")
                  if entry["level"] in ("SEVERE", "WARNING")]
        self.assertEqual(errors, [])
        requests = self.js("return performance.getEntriesByType('resource')"
                           ".map(e => e.name).filter(n => !n.startsWith('data:'))")
        self.assertEqual(requests, [])

    def test_3_every_picture_decodes(self):
        rows = self.js("""return Array.from(document.querySelectorAll('#textures tbody tr')).map(r => ({
            pictures: r.dataset.pictures,
            images: Array.from(r.querySelectorAll('img')).map(i => [i.complete, i.naturalWidth,
                                                                    i.naturalHeight]),
            lit: (() => { const c = r.querySelector('canvas');
                          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
                          let n = 0; for (let i = 0; i < d.length; i += 4) n += d[i] + d[i+1] + d[i+2] > 0;
                          return n; })(),
            source: JSON.parse(document.getElementById('palettise-report').textContent)[
                r.dataset.index].source}))""")
        self.assertEqual(len(rows), len(self.expected))
        for row in rows:
            e = self.expected[row["source"]]
            self.assertEqual(row["pictures"], "decoded", row["source"])
            self.assertEqual(row["images"], [[True, e["width"], e["height"]]] * 2, row["source"])
            self.assertGreater(row["lit"], 0, "difference thumbnail of " + row["source"])

    def test_4_data_and_rows_are_worst_first_with_the_psnr_of_the_files(self):
        data = self.js("return JSON.parse(document.getElementById('palettise-report').textContent)")
        self.assertEqual([t["source"] for t in data], self.worst_first)
        for texture in data:
            e = self.expected[texture["source"]]
            self.assertEqual(texture["result"], e["result"])
            self.assertEqual(texture["error"], e["error"])
            self.assertEqual((texture["width"], texture["height"]), (e["width"], e["height"]))
            if math.isinf(e["psnr"]):
                self.assertIsNone(texture["psnr"])
            else:
                self.assertAlmostEqual(texture["psnr"], e["psnr"], places=4)
        cells = self.js("return Array.from(document.querySelectorAll('#textures tbody tr'))"
                        ".map(r => [r.cells[2].textContent, r.cells[5].textContent])")
        self.assertEqual(cells, [[os.path.basename(s), "%.2f" % self.expected[s]["psnr"]]
                                 for s in self.worst_first])
        # The small texture over its own area, not over its magenta surround.
        small = [s for s in self.expected if s.endswith("small.png")][0]
        self.assertEqual((self.expected[small]["width"], self.expected[small]["height"]), (40, 28))

    def test_5_failures_are_listed_apart_with_their_reasons(self):
        failures = self.js("return Array.from(document.querySelectorAll('#failure-table tbody tr'))"
                           ".map(r => [r.cells[0].textContent, r.cells[1].textContent])")
        self.assertEqual(len(failures), 1)
        self.assertTrue(failures[0][0].endswith("/broken.bmp"))
        self.assertTrue(failures[0][1].startswith("cannot load: "), failures[0][1])

    def test_6_columns_sort_on_a_click_and_the_filter_hides_rows(self):
        header = lambda key: self.driver.find_element(By.CSS_SELECTOR, f'th[data-sort="{key}"]')
        names = [os.path.basename(s) for s in self.expected]
        header("name").click()
        self.assertEqual(self.row_names(), sorted(names, key=str.lower))
        self.assertEqual(header("name").get_attribute("aria-sort"), "ascending")
        header("name").click()
        self.assertEqual(self.row_names(), sorted(names, key=str.lower, reverse=True))
        header("error").click()  # the largest error first
        by_error = sorted(self.expected, key=lambda s: -self.expected[s]["error"])
        self.assertEqual(self.row_names(), [os.path.basename(s) for s in by_error])
        header("psnr").click()
        self.assertEqual(self.row_names(), [os.path.basename(s) for s in self.worst_first])
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("SMA")
        self.assertEqual(self.row_names(), ["small.png"])
        for _ in "SMA":
            box.send_keys(Keys.BACKSPACE)
        self.assertEqual(len(self.row_names()), len(self.expected))

    def open_viewer(self, name):
        row = self.driver.find_element(By.XPATH, f'//table[@id="textures"]/tbody/tr[td[3]="{name}"]')
        index = row.get_attribute("data-index")
        row.click()
        WebDriverWait(self.driver, 30).until(
            lambda d: d.find_element(By.ID, "viewer").get_attribute("data-ready") == index)

    def canvas_pixels(self, element_id):
        return self.js(f"""const c = document.getElementById('{element_id}');
            return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);""")

    def test_7_viewer_shows_the_pictures_and_the_difference_at_each_gain(self):
        small = [s for s in self.expected if s.endswith("small.png")][0]
        e = self.expected[small]
        self.open_viewer("small.png")
        flat = lambda pixels: [v for p in pixels for v in (*p, 255)]
        self.assertEqual(self.canvas_pixels("view-source"), flat(e["source_pixels"]))
        self.assertEqual(self.canvas_pixels("view-result"), flat(e["result_pixels"]))
        for gain in (1, 16):
            self.js(f"const g = document.getElementById('gain'); g.value = {gain};"
                    "g.dispatchEvent(new Event('input'));")
            expected = [(min(255, abs(a - b) * gain) for a, b in zip(p, q))
                        for p, q in zip(e["source_pixels"], e["result_pixels"])]
            self.assertEqual(self.canvas_pixels("view-difference"),
                             flat(tuple(p) for p in expected), f"gain {gain}")
        palette = self.js("return document.getElementById('palette').getContext('2d')"
                          ".getImageData(0, 0, 256, 1).data.length")
        self.assertEqual(palette, 256 * 4)
        self.keep_screenshot("viewer-small")
        self.driver.find_element(By.ID, "close").click()

    def slider_picture(self, zoom, width, height):
        """The slider's frame as the screen shows it, one sample a texture pixel."""
        shot = os.path.join(self.work, "slider.png")
        self.driver.find_element(By.ID, "slider-frame").screenshot(shot)
        image = Image.open(shot).convert("RGB")
        return [image.getpixel((x * zoom + zoom // 2, y * zoom + zoom // 2))
                for y in range(height) for x in range(width)]

    def assert_mostly(self, shown, expected, width, columns, what):
        """Nearly every pixel of the given columns as expected (within 2 a channel)."""
        places = [i for i in range(len(expected)) if i % width in columns]
        same = sum(1 for i in places
                   if max(abs(a - b) for a, b in zip(shown[i], expected[i])) <= 2)
        self.assertGreater(same, 0.98 * len(places), what)

    def test_8_slider_moves_between_source_and_result(self):
        dense = [s for s in self.expected if s.endswith("dense.png")][0]
        e = self.expected[dense]
        self.open_viewer("dense.png")
        self.driver.find_element(By.CSS_SELECTOR, 'input[name="mode"][value="slider"]').click()
        zoom = int(self.js("return document.getElementById('zoom').value"))
        slider = self.driver.find_element(By.ID, "slider")
        w, h = e["width"], e["height"]
        inner = range(1, w - 1)  # the divider may stand on an edge column
        slider.send_keys(Keys.HOME)
        self.assertEqual(slider.get_attribute("value"), "0")
        self.assert_mostly(self.slider_picture(zoom, w, h), e["result_pixels"], w, inner,
                           "slider at 0 shows the result")
        slider.send_keys(Keys.END)
        self.assertEqual(slider.get_attribute("value"), "100")
        self.assert_mostly(self.slider_picture(zoom, w, h), e["source_pixels"], w, inner,
                           "slider at 100 shows the source")
        for _ in range(50):
            slider.send_keys(Keys.ARROW_LEFT)
        self.assertEqual(slider.get_attribute("value"), "50")
        shown = self.slider_picture(zoom, w, h)
        self.assert_mostly(shown, e["source_pixels"], w, range(2, w // 2 - 2), "left half")
        self.assert_mostly(shown, e["result_pixels"], w, range(w // 2 + 2, w - 2), "right half")
        self.js("const b = document.getElementById('blocks'); b.click();")
        self.keep_screenshot("viewer-dense-slider")
        self.driver.find_element(By.CSS_SELECTOR, 'input[name="mode"][value="side"]').click()
        self.keep_screenshot("viewer-dense")
        self.driver.find_element(By.ID, "close").click()

    def keep_screenshot(self, name):
        path = os.path.join(self.work, name + ".png")
        self.driver.save_screenshot(path)
        image = Image.open(path).convert("RGB")
        colours = image.getcolors(maxcolors=1 << 16)
        self.assertTrue(colours is None or len(colours) > 50, f"{name}: a blank screenshot")
        keep = os.environ.get("PALETTISE_REPORT_SCREENSHOTS")
        if keep:
            shutil.copy(path, keep)

    def test_9_a_screenshot_of_the_table_is_not_blank(self):
        self.keep_screenshot("table")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PALETTISE = os.path.abspath(sys.argv[1])
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("skipped: no chromium or chromedriver (Debian packages chromium, chromium-driver)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
