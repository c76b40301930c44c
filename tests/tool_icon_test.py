#!/usr/bin/python3
"""Icons through xpmtool: the palette form that every XPM reader takes, and
transparency both ways, checked with the real peers.

- PNG and BMP inputs of at most 256 colors (palette, gray, RGB, RGBA with
  binary alpha, 16-bit channels, tRNS) convert to palette-form XPM files that
  ImageMagick and gdk-pixbuf read with the same colors (transparent pixels
  as #B2C0DC); converted back to PNG by xpmtool they give the input's pixels
  and transparency (read with Pillow).
- An image of 257 colors goes to the byte-key form with a note on stderr
  (none with -q); with --keep-depth a 24-bit BMP round-trips byte for byte.
- An XPM with a "None" background gives a PNG whose background has alpha 0,
  and an opaque one with --opaque.

    tool_icon_test.py SOURCE_DIR WORK_DIR XPMTOOL

Needs the Debian packages imagemagick, python3-gi, gir1.2-gdkpixbuf-2.0 and
python3-pil (this script runs under the system's python3). Ends with
"N passed, N failed".
"""
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402
from tool_inputs import bmp, pack_bits, png  # noqa: E402

MAGICK = "/usr/bin/convert"
NONE = (178, 192, 220)
W, H = 6, 4


def main():
    src, work, tool = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        from PIL import Image
    except (ImportError, ValueError) as e:
        print("FAILED [icon] missing Debian packages (python3-gi, gir1.2-gdkpixbuf-2.0, "
              "python3-pil): %s" % e)
        print("0 passed, 1 failed")
        return 1
    enter_fresh_folder(work)
    check = Checks("icon")

    def run(*args):
        p = subprocess.run([tool] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")

    def magick_rgb(path, depth=16):
        raw = subprocess.run([MAGICK, path, "-depth", str(depth), "-endian", "MSB", "rgb:-"],
                             stdout=subprocess.PIPE).stdout
        if depth == 8:
            return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]
        vals = struct.unpack(">%dH" % (len(raw) // 2), raw)
        return [tuple(v >> 8 for v in vals[i:i + 3]) for i in range(0, len(vals), 3)]

    def pixbuf_rgb(path):
        pb = GdkPixbuf.Pixbuf.new_from_file(path)
        n, stride, raw = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
        return [tuple(raw[y * stride + x * n:y * stride + x * n + 3])
                for y in range(pb.get_height()) for x in range(pb.get_width())]

    def pillow_rgba(path):
        return list(Image.open(path).convert("RGBA").getdata())

    def values_line(path):
        with open(path, "rb") as f:
            lines = f.read().decode("latin-1").split("\n")
        return [int(v) for v in lines[3].strip('",').split()]

    def dump_palette(path):
        rc, text, _ = run("dump", path)
        load = json.loads(text)["load"] if rc == 0 else None
        return [tuple(e[2::-1]) for e in load["palette"]] if load and load["palette"] else None

    # Inputs: the file and its pixels as (r, g, b, a), a 0 or 255 (binary).
    def grid(fn):
        return [[fn(x, y) for x in range(W)] for y in range(H)]

    colors = [(200, 10, 10), (10, 200, 10), (10, 10, 200), (250, 250, 250), (0, 0, 0)]
    index = grid(lambda x, y: (x + 2 * y) % 5)
    cases = []
    # Palette PNG, 8 and 4 bits; the tRNS chunk makes entry 0 transparent.
    pal_rows = [bytes(r) for r in index]
    cases.append(("palette8-trns.png", png(W, H, 8, 3, pal_rows, colors, trns=b"\x00"),
                  grid(lambda x, y: colors[index[y][x]] + ((0,) if index[y][x] == 0 else (255,))),
                  colors[:0] + [NONE] + colors[1:]))
    idx4 = grid(lambda x, y: (x * y) % 3)
    cases.append(("palette4.png", png(W, H, 4, 3, [pack_bits(r, 4) for r in idx4], colors[:3]),
                  grid(lambda x, y: colors[idx4[y][x]] + (255,)), colors[:3]))
    # Gray, 8 and 16 bits (the high byte counts).
    gray = grid(lambda x, y: (x * 40 + y * 3) % 256)
    cases.append(("gray8.png", png(W, H, 8, 0, [bytes(r) for r in gray]),
                  grid(lambda x, y: (gray[y][x],) * 3 + (255,)), None))
    cases.append(("gray16.png", png(W, H, 16, 0, [b"".join(struct.pack(">H", v * 256 + 0x55)
                                                           for v in r) for r in gray]),
                  grid(lambda x, y: (gray[y][x],) * 3 + (255,)), None))
    # RGB, 8 and 16 bits per channel; RGB with a tRNS key; RGBA with binary
    # alpha; gray with alpha.
    rgb = grid(lambda x, y: colors[(x * 3 + y) % 5])
    cases.append(("rgb8.png", png(W, H, 8, 2, [b"".join(bytes(p) for p in r) for r in rgb]),
                  grid(lambda x, y: rgb[y][x] + (255,)), None))
    cases.append(("rgb16.png", png(W, H, 16, 2, [b"".join(struct.pack(">HHH", *(c * 256 + 0x99
                                                                              for c in p))
                                                          for p in r) for r in rgb]),
                  grid(lambda x, y: rgb[y][x] + (255,)), None))
    key = colors[1]
    cases.append(("rgb-trns.png", png(W, H, 8, 2, [b"".join(bytes(p) for p in r) for r in rgb],
                                      trns=struct.pack(">HHH", *key)),
                  grid(lambda x, y: rgb[y][x] + ((0,) if rgb[y][x] == key else (255,))), None))
    alpha = grid(lambda x, y: 0 if (x + y) % 3 == 0 else 255)
    cases.append(("rgba8.png", png(W, H, 8, 6, [b"".join(bytes(rgb[y][x] + (alpha[y][x],))
                                                         for x in range(W)) for y in range(H)]),
                  grid(lambda x, y: rgb[y][x] + (alpha[y][x],)), None))
    cases.append(("gray-alpha.png", png(W, H, 8, 4, [b"".join(bytes((gray[y][x], alpha[y][x]))
                                                              for x in range(W))
                                                     for y in range(H)]),
                  grid(lambda x, y: (gray[y][x],) * 3 + (alpha[y][x],)), None))
    # BMP: 8 bits with a palette (kept in its order), 24 and 32 bits, 16 bits 5-5-5.
    cases.append(("palette8.bmp", bmp(W, H, 8, pal_rows, colors),
                  grid(lambda x, y: colors[index[y][x]] + (255,)), colors))
    cases.append(("rgb24.bmp", bmp(W, H, 24, [b"".join(bytes(p[::-1]) for p in r) for r in rgb]),
                  grid(lambda x, y: rgb[y][x] + (255,)), None))
    cases.append(("rgb32.bmp", bmp(W, H, 32, [b"".join(bytes(p[::-1]) + b"\x07" for p in r)
                                              for r in rgb]),
                  grid(lambda x, y: rgb[y][x] + (255,)), None))
    c555 = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 132, 255)]  # exact in 5 bits
    w555 = grid(lambda x, y: c555[(x + y) % 4])
    to555 = [((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3) for (r, g, b) in c555]
    cases.append(("rgb555.bmp", bmp(W, H, 16, [b"".join(struct.pack("<H", to555[(x + y) % 4])
                                                        for x in range(W)) for y in range(H)]),
                  grid(lambda x, y: tuple((v | (v >> 5)) for v in w555[y][x]) + (255,)), None))

    for name, data, pixels, palette in cases:
        with open(name, "wb") as f:
            f.write(data)
        xpm = name + ".xpm"
        rc, _, err = run("convert", name, xpm)
        check(rc == 0 and err == "", "%s: convert exit %d, %r" % (name, rc, err))
        if rc != 0:
            continue
        flat = [p for row in pixels for p in row]
        shown = [p[:3] if p[3] >= 128 else NONE for p in flat]
        distinct = []
        for p in shown:
            if p not in distinct:
                distinct.append(p)
        vals = values_line(xpm)
        want_colors = len(palette) if palette else len(distinct)
        check(vals[:3] == [W, H, want_colors] and vals[3] in (1, 2),
              "%s: values line %r, expected %d colors in the palette form" % (xpm, vals,
                                                                               want_colors))
        # Palette order: the file's own palette, else first appearance.
        check(dump_palette(xpm) == (palette or distinct),
              "%s: palette %r, expected %r" % (xpm, dump_palette(xpm), palette or distinct))
        check(magick_rgb(xpm) == shown, "%s: ImageMagick reads %r" % (xpm, magick_rgb(xpm)))
        check(pixbuf_rgb(xpm) == shown, "%s: gdk-pixbuf reads %r" % (xpm, pixbuf_rgb(xpm)))
        back = name + ".back.png"
        rc, _, err = run("convert", xpm, back)
        check(rc == 0 and err == "", "%s to PNG: exit %d, %r" % (xpm, rc, err))
        if rc == 0:
            got = pillow_rgba(back)
            same = all((g[3] == 0) if p[3] < 128 else (g == p[:3] + (255,))
                       for g, p in zip(got, flat)) and len(got) == len(flat)
            check(same, "%s: pixels back %r, expected %r" % (back, got, flat))

    # A 16-bit image kept in its depth (the byte-key form) gives PNG pixels
    # with each 5-bit channel widened as in the palette form.
    want555 = [p for row in w555 for p in row]
    want555 = [tuple(v | (v >> 5) for v in p) + (255,) for p in want555]
    rc, _, err = run("convert", "--keep-depth", "rgb555.bmp", "rgb555.keep.xpm")
    check(rc == 0, "rgb555.bmp --keep-depth: exit %d, %r" % (rc, err))
    rc, _, err = run("convert", "rgb555.keep.xpm", "rgb555.keep.png")
    check(rc == 0, "rgb555.keep.xpm to PNG: exit %d, %r" % (rc, err))
    if rc == 0:
        got = pillow_rgba("rgb555.keep.png")
        check(got == want555, "rgb555.keep.png: pixels %r, expected %r" % (got[:4], want555[:4]))

    # Interlaced PNGs (made by ImageMagick in the same color type) give XPM
    # files of the same pixels as the plain ones.
    def dump_colors(path):
        rc, text, _ = run("dump", path)
        load = json.loads(text)["load"] if rc == 0 else None
        if not load or not load["palette"]:
            return None
        return [tuple(load["palette"][v][2::-1]) for row in load["rows"]
                for v in bytes.fromhex(row["bytes"])]

    for name, color_type in (("rgba8.png", "6"), ("palette4.png", "3"), ("gray16.png", "0")):
        laced = "laced-" + name
        subprocess.run([MAGICK, name, "-define", "png:color-type=" + color_type, "-interlace",
                        "PNG", laced], check=False)
        rc, _, err = run("convert", laced, laced + ".xpm")
        check(rc == 0 and err == "" and dump_colors(laced + ".xpm") is not None and
              dump_colors(laced + ".xpm") == dump_colors(name + ".xpm"),
              "%s: exit %d, %r, or other pixels than %s" % (laced, rc, err, name))

    # Alpha below 128 is transparent, 128 and more opaque (alpha dropped).
    ramp = [0, 1, 127, 128, 200, 255]
    with open("alpha-ramp.png", "wb") as f:
        f.write(png(6, 1, 8, 6, [b"".join(bytes((10, 20, 30, a)) for a in ramp)]))
    run("convert", "alpha-ramp.png", "alpha-ramp.xpm")
    run("convert", "alpha-ramp.xpm", "alpha-ramp.back.png")
    got = pillow_rgba("alpha-ramp.back.png") if os.path.exists("alpha-ramp.back.png") else None
    check(got is not None and [p[3] for p in got] == [0, 0, 0, 255, 255, 255] and
          all(p[:3] == (10, 20, 30) for p in got[3:]), "alpha threshold: %r" % got)

    # 257 colors: the byte-key form, said on stderr unless -q.
    many = [(i % 256, i // 256, 7) for i in range(257)]
    rows = [b"".join(bytes(many[(y * 33 + x) % 257][::-1]) for x in range(33)) for y in range(8)]
    with open("many.bmp", "wb") as f:
        f.write(bmp(33, 8, 24, rows))
    note = ("xpmtool: many.xpm: the image has more than 256 colors: saved in the module's "
            "byte-key form, which other XPM readers do not read\n")
    rc, _, err = run("convert", "many.bmp", "many.xpm")
    check(rc == 0 and err == note, "257 colors: exit %d, %r" % (rc, err))
    check(values_line("many.xpm") == [33, 8, 8388608, 2], "257 colors: values line %r"
          % values_line("many.xpm"))
    rc, _, err = run("convert", "-q", "many.bmp", "many-q.xpm")
    check(rc == 0 and err == "", "257 colors with -q: exit %d, %r" % (rc, err))
    # In a batch the worker processes say it too (and keep quiet with -q).
    for options, want in (([], note.replace("many.xpm", "batch/many.xpm")), (["-q"], "")):
        shutil.rmtree("batch", ignore_errors=True)
        rc, _, err = run("convert", "--to", "xpm", "-d", "batch", "-j", "2", *options,
                         "many.bmp", "rgb24.bmp")
        check(rc == 0 and err == want, "batch %r: exit %d, %r" % (options, rc, err))
    # With --keep-depth: no note, and back to BMP byte for byte (also for few colors).
    for name in ("many", "rgb24"):
        rc, _, err = run("convert", "--keep-depth", name + ".bmp", name + "-keep.xpm")
        check(rc == 0 and err == "", "%s --keep-depth: exit %d, %r" % (name, rc, err))
        run("convert", name + "-keep.xpm", name + "-again.bmp")
        check(open(name + ".bmp", "rb").read() == open(name + "-again.bmp", "rb").read(),
              "%s: BMP to XPM to BMP with --keep-depth differs" % name)
    # The four-digit channels: ImageMagick at 8 bits divides by 257 (white 254).
    white = [(255, 255, 255)]
    with open("white.png", "wb") as f:
        f.write(png(1, 1, 8, 2, [bytes(white[0])]))
    run("convert", "white.png", "white.xpm")
    check(magick_rgb("white.xpm", depth=8) == [(254, 254, 254)] and
          pixbuf_rgb("white.xpm") == white, "white through the peers: %r, %r"
          % (magick_rgb("white.xpm", depth=8), pixbuf_rgb("white.xpm")))

    # An XPM with a "None" background to PNG: transparent, or opaque with --opaque.
    with open("bg.xpm", "w") as f:
        f.write('/* XPM */\nstatic char *bg[] = {\n"4 3 2 1",\n"  c None",\n"x c #ff0000",\n'
                '"    ",\n" xx ",\n"    "\n};\n')
    for options, want_alpha in (([], 0), (["--opaque"], 255)):
        out = "bg%s.png" % ("-opaque" if options else "")
        rc, _, err = run("convert", *options, "bg.xpm", out)
        check(rc == 0 and err == "", "%s: exit %d, %r" % (out, rc, err))
        got = pillow_rgba(out) if rc == 0 else []
        background = [p for i, p in enumerate(got) if i not in (5, 6)]
        check(len(got) == 12 and all(p[3] == want_alpha for p in background) and
              got[5] == got[6] == (255, 0, 0, 255), "%s: pixels %r" % (out, got))
        if not options:
            check("transparency" in Image.open(out).info, "%s: no tRNS chunk" % out)

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
