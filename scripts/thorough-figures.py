#!/usr/bin/python3
"""The README's table of the thorough search against the default one, and its picture of error
against CPU, made from the benchmark's output rather than by hand.

    build/bench/benchmarks --benchmark_filter='Search/|SearchMean' \\
        --benchmark_out=samples.json --benchmark_out_format=json
    python3 scripts/thorough-figures.py samples.json [--readme README.md] \\
        [--picture docs/thorough_error_cpu.png] [--also NAME=OTHER.json ...]

Prints the table (Markdown: per texture the default search's error and CPU seconds, and for each
effort its error, change and CPU over the default's; then the mean change and the CPU of all the
textures over the default's). With --readme, the table replaces the one between the README's
markers <!-- thorough-table --> and <!-- /thorough-table -->, and a line for each --also set
(its mean change and CPU ratio at every effort) the lines between <!-- thorough-sets --> and
<!-- /thorough-sets -->. With --picture, draws the mean
change in error against CPU (x the default search's, on a log scale) of the default search and
every effort: one line for the first file's textures and one for each --also set, with each
texture of the first file as a faint point. Needs Pillow (Debian: python3-pil) for the picture.
"""
import argparse
import json
import math
import re
import sys

BEGIN = "<!-- thorough-table -->"
END = "<!-- /thorough-table -->"
SETS_BEGIN = "<!-- thorough-sets -->"
SETS_END = "<!-- /thorough-sets -->"


def read_runs(path):
    """By texture: {effort: (error, cpu_seconds)}, effort 0 the default search, in file order."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        if parts[0] == "BM_DefaultSearch":
            effort = 0
        elif parts[0] == "BM_ThoroughSearch" and parts[2].startswith("effort:"):
            effort = int(parts[2].split(":")[1])
        else:
            continue
        seconds = b["real_time"] / {"ms": 1e3, "us": 1e6, "ns": 1e9, "s": 1.0}[b["time_unit"]]
        runs.setdefault(parts[1], {})[effort] = (int(b["error"]), seconds)
    return {name: r for name, r in runs.items() if 0 in r}


def efforts_of(runs):
    return sorted({e for r in runs.values() for e in r if e != 0})


def change(error, base):
    return 100.0 * (error - base) / base if base else 0.0


def summary(runs, effort):
    """Mean change over the textures with a default error, and all CPU over the default's."""
    both = [r for r in runs.values() if effort in r]
    changes = [change(r[effort][0], r[0][0]) for r in both if r[0][0] > 0]
    cpu = sum(r[effort][1] for r in both) / sum(r[0][1] for r in both)
    return sum(changes) / len(changes) if changes else 0.0, cpu


def number(n):
    return f"{n:,}"


def percent(p):
    return f"{p:+.1f}%".replace("-", "−")


def ratio(x):
    return f"{x:.2f}" if x < 10 else f"{x:.1f}"


def table(runs):
    efforts = efforts_of(runs)
    head = ["texture", "default: error", "CPU s"]
    for e in efforts:
        head += [f"effort {e}: error", "change", "CPU ×"]
    lines = ["| " + " | ".join(head) + " |", "| --- |" + " ---: |" * (len(head) - 1)]
    for name in sorted(runs):
        r = runs[name]
        cells = [name, number(r[0][0]), f"{r[0][1]:.2f}"]
        for e in efforts:
            if e in r:
                cells += [number(r[e][0]), percent(change(r[e][0], r[0][0])),
                          ratio(r[e][1] / r[0][1])]
            else:
                cells += ["", "", ""]
        lines.append("| " + " | ".join(cells) + " |")
    total = sum(r[0][1] for r in runs.values())
    cells = ["**mean / all**", "", f"**{total:.2f}**"]
    for e in efforts:
        mean, cpu = summary(runs, e)
        cells += ["", f"**{percent(mean)}**", f"**{ratio(cpu)}**"]
    lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def set_lines(sets):
    """One line per set: its textures, and each effort's mean change and CPU ratio."""
    lines = []
    for label, runs in sets:
        cells = [f"effort {e}: {percent(summary(runs, e)[0])} ({ratio(summary(runs, e)[1])}×)"
                 for e in efforts_of(runs)]
        lines.append(f"- {label} ({len(runs)} textures): " + ", ".join(cells))
    return "\n".join(lines) + "\n"


def replace_block(content, begin, end, text, readme):
    pattern = re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)
    if not pattern.search(content):
        sys.exit(f"{readme}: no {begin} ... {end} to replace")
    return pattern.sub(lambda _: begin + "\n" + text + end, content)


def write_readme(readme, text, sets):
    with open(readme) as f:
        content = f.read()
    content = replace_block(content, BEGIN, END, text, readme)
    if sets:
        content = replace_block(content, SETS_BEGIN, SETS_END, set_lines(sets), readme)
    with open(readme, "w") as f:
        f.write(content)


def picture(path, sets):
    from PIL import Image, ImageDraw

    width, height, margin = 720, 440, 64
    image = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(image)
    first = sets[0][1]
    # Every point: (CPU ratio, change), the default search at (1, 0).
    points = [(1.0, 0.0)]
    for _, runs in sets:
        points += [summary(runs, e)[::-1] for e in efforts_of(runs)]
    points += [(r[e][1] / r[0][1], change(r[e][0], r[0][0]))
               for r in first.values() for e in r if e != 0 and r[0][0] > 0]
    low_x = min(0.25, min(p[0] for p in points))
    high_x = max(p[0] for p in points) * 1.2
    low_y = min(p[1] for p in points) * 1.1
    high_y = max(5.0, max(p[1] for p in points))

    def at(x, y):
        fx = (math.log(x) - math.log(low_x)) / (math.log(high_x) - math.log(low_x))
        fy = (y - low_y) / (high_y - low_y)
        return margin + fx * (width - 2 * margin), height - margin - fy * (height - 2 * margin)

    draw.rectangle([margin, margin, width - margin, height - margin], outline="black")
    for x in [0.25, 0.5, 1, 2, 4, 8, 16, 32]:
        if low_x <= x <= high_x:
            px, _ = at(x, low_y)
            draw.line([px, height - margin, px, height - margin + 5], fill="black")
            draw.text((px - 8, height - margin + 8), f"{x:g}", fill="black")
    step = 10 if high_y - low_y > 40 else 5 if high_y - low_y > 15 else 1
    y = math.ceil(low_y / step) * step
    while y <= high_y:
        _, py = at(low_x, y)
        draw.line([margin - 5, py, margin, py], fill="black")
        draw.text((margin - 44, py - 6), f"{y:+.0f}%", fill="black")
        y += step
    draw.text((width // 2 - 150, height - 24), "CPU time x the self-stopping search (log)",
              fill="black")
    draw.text((8, 16), "error change against the self-stopping search", fill="black")
    for r in first.values():
        for e in r:
            if e != 0 and r[0][0] > 0:
                px, py = at(r[e][1] / r[0][1], change(r[e][0], r[0][0]))
                draw.ellipse([px - 2, py - 2, px + 2, py + 2], fill=(190, 190, 220))
    colours = [(200, 40, 40), (40, 120, 40), (40, 40, 200), (150, 90, 20)]
    for k, (label, runs) in enumerate(sets):
        colour = colours[k % len(colours)]
        line = [at(1.0, 0.0)] + [at(*summary(runs, e)[::-1]) for e in efforts_of(runs)]
        draw.line(line, fill=colour, width=2)
        for (px, py), e in zip(line, [0] + efforts_of(runs)):
            draw.ellipse([px - 4, py - 4, px + 4, py + 4], fill=colour)
            draw.text((px + 6, py - 14), "self-stopping" if e == 0 else f"effort {e}",
                      fill=colour)
        draw.text((width - margin - 200, margin + 10 + 16 * k), f"-- {label}", fill=colour)
    image.save(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("json", help="the benchmark's JSON output")
    parser.add_argument("--readme", help="write the table into this README")
    parser.add_argument("--picture", help="draw error against CPU into this PNG")
    parser.add_argument("--label", default="samples", help="the first file's name in the picture")
    parser.add_argument("--also", action="append", default=[], metavar="NAME=JSON",
                        help="another set's benchmark output, one more line in the picture")
    args = parser.parse_args()
    runs = read_runs(args.json)
    if not runs:
        sys.exit(f"{args.json}: no default and thorough searches in it")
    others = []
    for also in args.also:
        name, _, path = also.partition("=")
        others.append((name, read_runs(path)))
    text = table(runs)
    sys.stdout.write(text)
    sys.stdout.write(set_lines([(args.label, runs)] + others))
    if args.readme:
        write_readme(args.readme, text, others)
    if args.picture:
        picture(args.picture, [(args.label, runs)] + others)


if __name__ == "__main__":
    main()
