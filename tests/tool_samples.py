#!/usr/bin/env python3
"""Writes the bundled sample images (samples/) and, beside the xpmtool tests,
the JSON that `xpmtool dump` must print for each of them.

The expected dumps are worked out here from the pictures themselves, not by
running the tool, so the tests compare the tool with an independent account.
Run it from anywhere: python3 tests/tool_samples.py
"""
import math
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(ROOT, "samples")
EXPECTED = os.path.join(ROOT, "tests", "tool_data")

NONE_RGB = (178, 192, 220)  # what a load gives "None"


def dump_json(width, height, bpp, palette_rgb, rows):
    """The object `xpmtool dump` prints for a file that loads completely.
    palette_rgb: list of (r, g, b) or None; rows: list of bytes objects."""
    stride = ((width * bpp + 31) >> 3) & ~3
    info = ('{"result": 1, "format": 109, "width": %d, "height": %d, '
            '"bitsPerPixel": %d, "imageSize": %d}' % (width, height, bpp, stride * height))
    if palette_rgb is None:
        palette = "null"
    else:
        palette = "[" + ", ".join("[%d, %d, %d, 0]" % (b, g, r) for (r, g, b) in palette_rgb) + "]"
    items = []
    for y, row in enumerate(rows):
        flags = 3 + (4 if y == 0 else 0) + (8 if y == height - 1 else 0)
        items.append('{"index": %d, "flags": %d, "bytes": "%s"}' % (y, flags, row.hex()))
    return ('{"info": %s, "load": {"result": 1, "palette": %s, "rows": [%s]}}\n'
            % (info, palette, ", ".join(items)))


def module_xpm(name, width, height, bpp, palette_rgb, rows):
    """The XPM text the module writes for a bitmap (rows top first)."""
    if bpp == 8:
        count = len(palette_rgb)
        cpp = 1 if count <= 64 else 2
        keys = [ALPHABET[i] if cpp == 1 else byte_key(i) for i in range(count)]
        colors = ['"%s c #%02x00%02x00%02x00",' % (keys[i], r, g, b)
                  for i, (r, g, b) in enumerate(palette_rgb)]
        pixel_text = ["".join(keys[v % count] for v in row) for row in rows]
    else:
        count, cpp = 2 ** (bpp - 1), 2
        colors = ['"%s c #%02x00%02x00%02x00",' % (byte_key(v), v, v, v) for v in range(256)]
        pixel_text = ["".join(byte_key(v) for v in row) for row in rows]
    head = ["/* XPM */", "static char *%s[] = {" % name,
            "/* width height num_colors chars_per_pixel */",
            '"   %3d   %3d   %d            %d",' % (width, height, count, cpp),
            "/* colors */"] + colors + ["/* pixels */"]
    return ("\n".join(head) + "\n" + '",\n'.join('"' + t for t in pixel_text) + '"\n};\n')


def bmp_file(width, height, bpp, palette_rgb, rows):
    """A BMP as xpmtool writes it: info header, bottom-up, rows padded."""
    stride = ((width * bpp + 31) // 32) * 4
    colors = len(palette_rgb) if bpp == 8 else 0
    offset = 14 + 40 + 4 * colors
    size = stride * height
    out = bytearray(b"BM")
    out += struct.pack("<IHHI", offset + size, 0, 0, offset)
    out += struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0, size, 2835, 2835, colors, 0)
    for (r, g, b) in (palette_rgb if bpp == 8 else []):
        out += bytes((b, g, r, 0))
    for row in reversed(rows):
        out += row + bytes(stride - len(row))
    return bytes(out)


def write_expected(name, width, height, bpp, palette_rgb, rows):
    """What converting a sample gives: its BMP, and the XPM the module
    writes back from that BMP under the sample's own name."""
    with open(os.path.join(EXPECTED, name + ".bmp"), "wb") as f:
        f.write(bmp_file(width, height, bpp, palette_rgb, rows))
    write(os.path.join(EXPECTED, name + ".saved.xpm"),
          module_xpm(name, width, height, bpp, palette_rgb, rows))


def write(path, text):
    with open(path, "w", newline="\n") as f:
        f.write(text)


def sun():
    """24 x 24, one character per pixel: a sun on a transparent ground.
    Uses comments between strings, a named color, "None", a symbolic name,
    a monochrome pair before the color pair, and the 13-character hex form."""
    w = h = 24
    # key, definition text, color as loaded
    colors = [
        (".", "s background c None", NONE_RGB),
        ("o", "m white c gold", (0xDA, 0xAA, 0x00)),          # named, lower case
        ("#", "c #8B8B45451313", (0x8B, 0x45, 0x13)),          # 13-character form
        ("+", "c #FF8700", (0xFF, 0x87, 0x00)),
        ("-", "c LightYellow", (0xFF, 0xFF, 0xE0)),            # named, mixed case
    ]
    index = {k: i for i, (k, _, _) in enumerate(colors)}
    cx = cy = 11.5
    rows = []
    for y in range(h):
        line = ""
        for x in range(w):
            dx, dy = x - cx, y - cy
            d = math.hypot(dx, dy)
            a = math.degrees(math.atan2(dy, dx)) % 45.0
            if d <= 5.6:
                hx, hy = x - 9.5, y - 9.5
                line += "-" if math.hypot(hx, hy) <= 1.6 else "o"
            elif d <= 6.8:
                line += "#"
            elif 8.2 <= d <= 11.4 and (a <= 6.0 or a >= 39.0):
                line += "+"
            else:
                line += "."
        rows.append(line)

    out = ["/* XPM */",
           "/* A sun on a transparent ground: 24 x 24 pixels, 5 colors,",
           "   one character per pixel. */",
           "static char *sun[] = {",
           "/* columns rows colors chars-per-pixel */",
           '"24 24 5 1",',
           "/* colors: a symbolic name, a monochrome and a color pair, named",
           "   colors and the long hexadecimal form */"]
    for k, spec, _ in colors:
        out.append('"%s %s",' % (k, spec))
    out.append("/* pixels */")
    for y, line in enumerate(rows):
        if y == 12:
            out.append("/* the middle of the picture */")
        out.append('"%s"%s' % (line, "," if y < h - 1 else ""))
    out.append("};")
    write(os.path.join(SAMPLES, "sun.xpm"), "\n".join(out) + "\n")
    data = [bytes(index[c] for c in line) for line in rows]
    write(os.path.join(EXPECTED, "sun.dump.json"),
          dump_json(w, h, 8, [c for _, _, c in colors], data))
    write_expected("sun", w, h, 8, [c for _, _, c in colors], data)


def hsv(hue, sat, val):
    i = int(hue * 6) % 6
    f = hue * 6 - int(hue * 6)
    p, q, t = val * (1 - sat), val * (1 - f * sat), val * (1 - (1 - f) * sat)
    r, g, b = [(val, t, p), (q, val, p), (p, val, t), (p, q, val), (t, p, val), (val, p, q)][i]
    return tuple(int(round(c * 255)) for c in (r, g, b))


def spectrum():
    """40 x 30, two characters per pixel, 100 colors: ten hues across, ten
    shades down. Keys are a hue letter and a shade digit."""
    w, h = 40, 30
    colors = []
    for hue in range(10):
        for shade in range(10):
            key = "abcdefghij"[hue] + "0123456789"[shade]
            colors.append((key, hsv(hue / 10.0, 0.85, 1.0 - shade * 0.08)))
    out = ["/* XPM */",
           "static char * spectrum_xpm[] = {",
           '"40 30 100 2 ",',
           "/* ten hues from left to right, ten shades from top to bottom */"]
    for key, (r, g, b) in colors:
        out.append('"%s\tc #%02X%02X%02X",' % (key, r, g, b))
    rows = []
    for y in range(h):
        idx = [(x * 10 // w) * 10 + (y * 10 // h) for x in range(w)]
        rows.append(bytes(idx))
        out.append('"%s"%s' % ("".join(colors[i][0] for i in idx), "," if y < h - 1 else ""))
    out.append("};")
    write(os.path.join(SAMPLES, "spectrum.xpm"), "\n".join(out) + "\n")
    write(os.path.join(EXPECTED, "spectrum.dump.json"),
          dump_json(w, h, 8, [c for _, c in colors], rows))
    write_expected("spectrum", w, h, 8, [c for _, c in colors], rows)


ALPHABET = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def byte_key(v):
    return ALPHABET[v // 64] + ALPHABET[v % 64]


def rgb24():
    """16 x 12, 24 bits per pixel in the byte-key form, laid out exactly as
    the module writes it: red grows to the right, green downwards."""
    w, h = 16, 12
    out = ["/* XPM */", "static char *rgb24[] = {",
           "/* width height num_colors chars_per_pixel */",
           '"   %3d   %3d   %d            %d",' % (w, h, 8388608, 2),
           "/* colors */"]
    for v in range(256):
        out.append('"%s c #%02x00%02x00%02x00",' % (byte_key(v), v, v, v))
    out.append("/* pixels */")
    rows = []
    text = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            r, g, b = x * 255 // (w - 1), y * 255 // (h - 1), 96
            row += bytes((b, g, r))  # a device-independent bitmap's order
        rows.append(bytes(row))
        text.append('"' + "".join(byte_key(v) for v in row))
    body = "\n".join(out) + "\n" + '",\n'.join(text) + '"\n};\n'
    write(os.path.join(SAMPLES, "rgb24.xpm"), body)
    write(os.path.join(EXPECTED, "rgb24.dump.json"), dump_json(w, h, 24, None, rows))
    write_expected("rgb24", w, h, 24, None, rows)


if __name__ == "__main__":
    os.makedirs(SAMPLES, exist_ok=True)
    os.makedirs(EXPECTED, exist_ok=True)
    sun()
    spectrum()
    rgb24()
