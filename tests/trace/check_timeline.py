"""Checks a screenshot of kelva-trace's timeline against the page it shows.

    check_timeline.py PAGE.html SHOT.png CASE-NAME...

The page declares where its rows lie (data-y, data-height, data-x0, data-x1
on each <g class="row">); the screenshot, taken at the SVG's own size with a
device scale of 1, must show them there: in the middle line of every row,
between its first and last call, the pixels are the computing and waiting
colours (over all rows both of them), and the gap above each row is
background. The line on
top is drawn (dark pixels where the text stands), and every case given is
named by a row. Standard library only: the PNG is decoded here.
"""

import re
import struct
import sys
import zlib

COMPUTE = (0x2F, 0x7F, 0xD0)
WAIT = (0xF0, 0x8A, 0x24)
BACKGROUND = (0xFF, 0xFF, 0xFF)


def fail(text):
    sys.exit("check_timeline: FAILED: " + text)


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG
    without interlace, as Chromium writes them."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("%s is no PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        fail("%s: a PNG kind this check does not read (depth %d, colour %d, interlace %d)"
             % (path, depth, colour, interlace))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def near(pixel, colour, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def main(page_path, shot_path, names):
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    svg = re.search(r'<svg [^>]*id="timeline" width="(\d+)" height="(\d+)"', page)
    if not svg:
        fail("%s holds no timeline SVG" % page_path)
    rows = [dict(re.findall(r'data-([a-z0-9]+)="([^"]*)"', m.group(0)))
            for m in re.finditer(r'<g class="row"[^>]*>', page)]
    if not rows:
        fail("%s declares no rows" % page_path)
    width, height, pixels = read_png(shot_path)
    if width < int(svg.group(1)) or height < int(svg.group(2)):
        fail("the screenshot is %dx%d, smaller than the picture (%sx%s)" % (width, height, svg.group(1), svg.group(2)))
    colours = {p for line in pixels[::7] for p in line[::7]}
    if len(colours) < 4:
        fail("the screenshot is blank: %d colours" % len(colours))
    for name in names:
        if not any(row["case"].startswith("case %s (" % name) for row in rows):
            fail("no row of case %s; rows: %s" % (name, [row["case"] for row in rows]))
    totals = [0, 0, 0]
    for row in rows:
        y, h = int(row["y"]), int(row["height"])
        x0, x1 = int(float(row["x0"])) + 2, int(float(row["x1"])) - 2
        if x1 - x0 < 50:
            fail("row %s spans only %d pixels" % (row["row"], x1 - x0))
        middle = pixels[y + h // 2][x0:x1]
        computing = sum(near(p, COMPUTE) for p in middle)
        waiting = sum(near(p, WAIT) for p in middle)
        painted = sum(not near(p, BACKGROUND, 8) for p in middle)
        where = "row %s (%s, port %s) at y %d" % (row["row"], row["case"], row["port"], y + h // 2)
        if painted < 0.95 * len(middle) or computing + waiting < 0.9 * len(middle):
            fail("%s: %d of %d pixels painted, %d computing and %d waiting"
                 % (where, painted, len(middle), computing, waiting))
        totals[0] += computing
        totals[1] += waiting
        totals[2] += len(middle)
        gap = pixels[y - 4][x0:x1]
        if any(not near(p, BACKGROUND, 40) and not near(p, (0xDD, 0xDD, 0xDD), 10) for p in gap):
            fail("row %s: the gap above it (y %d) is painted: the row is not where the page says" % (row["row"], y - 4))
        print("%s: %d computing, %d waiting pixels of %d" % (where, computing, waiting, len(middle)))
    if totals[0] < 0.02 * totals[2] or totals[1] < 0.02 * totals[2]:
        fail("over all rows %d computing and %d waiting pixels of %d: one colour is missing" % tuple(totals))
    dark = sum(1 for line in pixels[8:30] for p in line[10:600] if max(p) < 80)
    if dark < 100:
        fail("the line on top is not drawn (%d dark pixels)" % dark)
    print("check_timeline: %d rows where the page says; the line on top is drawn" % len(rows))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: check_timeline.py PAGE.html SHOT.png CASE-NAME...")
    main(sys.argv[1], sys.argv[2], sys.argv[3:])
