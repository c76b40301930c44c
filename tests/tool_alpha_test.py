#!/usr/bin/env python3
"""Transparency between PNG and BMP: each pair converts an image that has
alpha and reads the PNG that comes out; its pixels, alpha included, must be
those of the input.

    tool_alpha_test.py WORK_DIR COMMAND...
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder, read_png  # noqa: E402
from tool_inputs import bmp, png  # noqa: E402


def main():
    work, command = sys.argv[1], sys.argv[2:]
    enter_fresh_folder(work)
    check = Checks("alpha")
    w, h = 4, 3
    pal = [(200, 10, 10), (10, 200, 10), (10, 10, 200), (90, 90, 90)]
    alpha = bytes([0, 64, 255, 128])
    idx = [bytes((x + y) % 4 for x in range(w)) for y in range(h)]
    rgba = [[((x * 60) % 256, (y * 90) % 256, 33, (x * 80 + y * 20) % 256) for x in range(w)]
            for y in range(h)]
    bgra = [bytes(v for (r, g, b, a) in row for v in (b, g, r, a)) for row in rgba]
    gray = [bytes((x * 70 + y) % 256 for x in range(w)) for y in range(h)]
    key = gray[1][2]
    inputs = {
        "palette-trns.png": (png(w, h, 8, 3, idx, plte=pal, trns=alpha),
                             [[pal[i] + (alpha[i],) for i in row] for row in idx]),
        "bmp32-v5-alpha.bmp": (bmp(w, h, 32, bgra, None, True, compression=3,
                                   masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000], header_size=124),
                               rgba),
        "gray-key.png": (png(w, h, 8, 0, gray, trns=b"\0" + bytes([key])),
                         [[(v, v, v, 0 if v == key else 255) for v in row] for row in gray]),
        "rgba.png": (png(w, h, 8, 6, [bytes(v for p in row for v in p) for row in rgba]), rgba),
    }
    for name, (data, expected) in inputs.items():
        with open(name, "wb") as f:
            f.write(data)
        out = name + ".png"
        p = subprocess.run(command + ["convert", name, out], stderr=subprocess.PIPE)
        got = read_png(out) if p.returncode == 0 else None
        check(got == expected, "%s to PNG: exit %d, %r, pixels %r" % (
            name, p.returncode, p.stderr.decode("latin-1"), got))
    # xpmtool's own PNG of an XPM with None, converted again.
    sample = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples", "sun.xpm")
    subprocess.run(command + ["convert", sample, "sun.png"])
    subprocess.run(command + ["convert", "sun.png", "sun2.png"])
    first, second = read_png("sun.png"), read_png("sun2.png")
    check(any(p[3] == 0 for row in first for p in row), "sun.png has no transparent pixel")
    check(first == second, "sun.png to PNG: the pixels differ")
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
