#!/usr/bin/env python3
"""BMP and PNG files as users have them, converted to XPM by xpmtool.

Each case writes an input file (encoded here, byte by byte), converts it with
`xpmtool convert --keep-depth IN OUT.xpm` (the image in its own depth, so
that what the reader made of each layout shows unchanged), loads the result
with `xpmtool dump` and checks the depth, the palette and every row against
what the input holds, worked out here independently of the tool.

    tool_inputs.py WORK_DIR HAS_PNG COMMAND...
    tool_inputs.py --same-as NATIVE_XPMTOOL WORK_DIR COMMAND...

COMMAND... starts xpmtool (natively its path; in the cross build the
emulator followed by xpmtool.exe). The second form compares COMMAND's files
with those of the native xpmtool (see same_as_native). Ends with
"N passed, N failed".
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder, side_by_side  # noqa: E402


# --- expected host bitmaps ---------------------------------------------------

class Bitmap:
    """What the XPM file must hold: bits per pixel, palette as (r, g, b)
    entries (8 bits) and rows top first as bytes in the bitmap's order."""

    def __init__(self, bpp, rows, palette=None):
        self.bpp, self.rows, self.palette = bpp, rows, palette


def pattern(width, height, count):
    """Color indices that use every index below `count`."""
    return [[(x * 7 + y * 3 + x * y) % count for x in range(width)] for y in range(height)]


def gray_palette(depth):
    n = 1 << depth
    return [((i * 255 + (n - 1) // 2) // (n - 1),) * 3 for i in range(n)]


# --- BMP encoder -------------------------------------------------------------

def bmp(width, height, bits, rows_bytes, palette=None, top_down=False, compression=0,
        masks=None, header_size=40, colors_used=0):
    """A BMP file; rows_bytes are the stored rows, top first, unpadded."""
    stride = ((width * bits + 31) // 32) * 4
    pal = b""
    if palette is not None:
        entry = 3 if header_size == 12 else 4
        for (r, g, b) in palette:
            pal += bytes((b, g, r)) + (b"" if entry == 3 else b"\0")
    if header_size == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header_size, width, -height if top_down else height,
                           1, bits, compression, stride * height, 2835, 2835, colors_used, 0)
        extra = b""
        if header_size >= 52:
            m = (masks or [0, 0, 0, 0]) + [0] * 4
            extra = struct.pack("<IIII", *m[:4])[: header_size - 40 if header_size < 56 else 16]
        info += extra + bytes(header_size - len(info) - len(extra))
        if header_size == 40 and compression == 3:
            info += struct.pack("<III", *masks[:3])
    order = rows_bytes if top_down else list(reversed(rows_bytes))
    data = b"".join(r + bytes(stride - len(r)) for r in order)
    offset = 14 + len(info) + len(pal)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + pal + data


def pack_bits(indices, bits):
    out = bytearray()
    per = 8 // bits
    for i in range(0, len(indices), per):
        v = 0
        for j in range(per):
            v <<= bits
            if i + j < len(indices):
                v |= indices[i + j]
        out.append(v)
    return bytes(out)


def scale(v, maxv):
    return (v * 255 + maxv // 2) // maxv


def bmp_cases():
    cases = []
    w, h = 5, 3
    # 1, 4 and 8 bits with a palette, bottom-up and top-down.
    for bits, count, used in ((1, 2, 0), (4, 16, 0), (4, 6, 6), (8, 200, 200)):
        pal = [((i * 37) % 256, (i * 91) % 256, (i * 13 + 5) % 256) for i in range(count)]
        idx = pattern(w, h, count)
        stored = [pack_bits(r, bits) if bits < 8 else bytes(r) for r in idx]
        for top in (False, True):
            name = "bmp%d-%d%s" % (bits, count, "-topdown" if top else "")
            cases.append((name + ".bmp", bmp(w, h, bits, stored, pal, top, colors_used=used),
                          Bitmap(8, [bytes(r) for r in idx], pal)))
    # The core header of OS/2 with 3-byte palette entries.
    pal = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (9, 8, 7)]
    idx = pattern(w, h, 4)
    cases.append(("bmp8-core.bmp", bmp(w, h, 8, [bytes(r) for r in idx], pal, header_size=12),
                  Bitmap(8, [bytes(r) for r in idx], pal)))
    # 16 bits, 5-5-5: the words are kept as they are.
    words = [[(x * 1021 + y * 4099) & 0x7FFF for x in range(w)] for y in range(h)]
    rows16 = [b"".join(struct.pack("<H", v) for v in r) for r in words]
    for top in (False, True):
        cases.append(("bmp16%s.bmp" % ("-topdown" if top else ""), bmp(w, h, 16, rows16, None, top),
                      Bitmap(16, rows16)))
    # 16 bits, 5-6-5 bit fields: taken apart into 24 bits.
    rows565 = [b"".join(struct.pack("<H", (v * 3) & 0xFFFF) for v in r) for r in words]
    exp565 = []
    for r in words:
        row = bytearray()
        for v in r:
            v = (v * 3) & 0xFFFF
            row += bytes((scale(v & 31, 31), scale((v >> 5) & 63, 63), scale(v >> 11, 31)))
        exp565.append(bytes(row))
    cases.append(("bmp16-565.bmp", bmp(w, h, 16, rows565, compression=3,
                                       masks=[0xF800, 0x07E0, 0x001F]), Bitmap(24, exp565)))
    # 24 and 32 bits, bottom-up and top-down; the fourth byte is kept.
    rows24 = [bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h)]
    rows32 = [bytes((x * 29 + y * 5) % 256 for x in range(w * 4)) for y in range(h)]
    for top in (False, True):
        suffix = "-topdown" if top else ""
        cases.append(("bmp24%s.bmp" % suffix, bmp(w, h, 24, rows24, None, top), Bitmap(24, rows24)))
        cases.append(("bmp32%s.bmp" % suffix, bmp(w, h, 32, rows32, None, top), Bitmap(32, rows32)))
    # 32 bits with a version 5 header and an alpha mask.
    cases.append(("bmp32-v5.bmp", bmp(w, h, 32, rows32, None, True, compression=3,
                                      masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000], header_size=124),
                  Bitmap(32, rows32)))
    return cases


# --- PNG encoder -------------------------------------------------------------

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
# Adam7: first column, first row, column step and row step of each pass.
ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2))


def interlaced(width, height, bits, rows):
    """The scanlines of the seven passes (filter bytes included) for
    scanlines of `bits` bits per pixel."""
    def pixels(row):
        if bits >= 8:
            n = bits // 8
            return [row[x * n:(x + 1) * n] for x in range(width)]
        per = 8 // bits
        return [(row[x // per] >> (8 - bits - (x % per) * bits)) & ((1 << bits) - 1)
                for x in range(width)]
    out = b""
    for (x0, y0, dx, dy) in ADAM7:
        if x0 >= width:
            continue
        for y in range(y0, height, dy):
            line = pixels(rows[y])[x0::dx]
            out += b"\0" + (b"".join(line) if bits >= 8 else pack_bits(line, bits))
    return out


def png(width, height, depth, color_type, rows, plte=None, trns=None, interlace=False):
    """A PNG file; rows are the raw scanlines without filter bytes, stored
    as they are or Adam7-interlaced."""
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0,
                                      1 if interlace else 0))
    if plte is not None:
        out += chunk(b"PLTE", b"".join(bytes(c) for c in plte))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    if interlace:
        raw = interlaced(width, height, depth * CHANNELS[color_type], rows)
    else:
        raw = b"".join(b"\0" + r for r in rows)
    out += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    return out


def png_cases():
    cases = []
    w, h = 5, 3
    # Palette images of every bit depth, one with a tRNS chunk.
    for depth, count in ((1, 2), (2, 3), (4, 16), (8, 100)):
        pal = [((i * 53) % 256, (i * 17) % 256, (255 - i * 2) % 256) for i in range(count)]
        idx = pattern(w, h, count)
        rows = [pack_bits(r, depth) if depth < 8 else bytes(r) for r in idx]
        cases.append(("png-palette%d.png" % depth, png(w, h, depth, 3, rows, pal),
                      Bitmap(8, [bytes(r) for r in idx], pal)))
    pal = [(10, 20, 30), (40, 50, 60), (70, 80, 90)]
    idx = pattern(w, h, 3)
    cases.append(("png-palette-trns.png",
                  png(w, h, 8, 3, [bytes(r) for r in idx], pal, trns=b"\x00\x80"),
                  Bitmap(8, [bytes(r) for r in idx], pal)))
    # Gray of every bit depth: 8 bits with a gray palette.
    for depth in (1, 2, 4, 8):
        n = 1 << depth
        idx = pattern(w, h, n)
        rows = [pack_bits(r, depth) if depth < 8 else bytes(r) for r in idx]
        cases.append(("png-gray%d.png" % depth, png(w, h, depth, 0, rows),
                      Bitmap(8, [bytes(r) for r in idx], gray_palette(depth))))
    # 16-bit gray: the high byte of each sample.
    vals = [[(x * 9001 + y * 777 + 0xFF) & 0xFFFF for x in range(w)] for y in range(h)]
    cases.append(("png-gray16.png", png(w, h, 16, 0, [b"".join(struct.pack(">H", v) for v in r)
                                                       for r in vals]),
                  Bitmap(8, [bytes(v >> 8 for v in r) for r in vals], gray_palette(8))))
    # Gray with a tRNS key and gray with alpha: 32 bits.
    gray = pattern(w, h, 256)
    key = gray[1][2]
    cases.append(("png-gray-trns.png",
                  png(w, h, 8, 0, [bytes(r) for r in gray], trns=struct.pack(">H", key)),
                  Bitmap(32, [b"".join(bytes((v, v, v, 0 if v == key else 255)) for v in r)
                              for r in gray])))
    ga = [[((x * 31 + y) % 256, (x * 50 + y * 7) % 256) for x in range(w)] for y in range(h)]
    cases.append(("png-gray-alpha.png",
                  png(w, h, 8, 4, [b"".join(bytes(p) for p in r) for r in ga]),
                  Bitmap(32, [b"".join(bytes((g, g, g, a)) for (g, a) in r) for r in ga])))
    # RGB and RGBA, 8 and 16 bits per channel, and RGB with a tRNS key.
    rgb = [[((x * 60 + y) % 256, (y * 80 + x) % 256, (x * y * 30) % 256) for x in range(w)]
           for y in range(h)]
    bgr = [b"".join(bytes((b, g, r)) for (r, g, b) in row) for row in rgb]
    cases.append(("png-rgb8.png", png(w, h, 8, 2, [b"".join(bytes(p) for p in r) for r in rgb]),
                  Bitmap(24, bgr)))
    cases.append(("png-rgb16.png",
                  png(w, h, 16, 2, [b"".join(struct.pack(">HHH", r * 256 + 0xEE, g * 256 + 1,
                                                          b * 256 + 0x80) for (r, g, b) in row)
                                    for row in rgb]),
                  Bitmap(24, bgr)))
    kr, kg, kb = rgb[2][3]
    cases.append(("png-rgb-trns.png",
                  png(w, h, 8, 2, [b"".join(bytes(p) for p in r) for r in rgb],
                      trns=struct.pack(">HHH", kr, kg, kb)),
                  Bitmap(32, [b"".join(bytes((b, g, r, 0 if (r, g, b) == (kr, kg, kb) else 255))
                                       for (r, g, b) in row) for row in rgb])))
    rgba = [[(r, g, b, (r + g) % 256) for (r, g, b) in row] for row in rgb]
    cases.append(("png-rgba8.png", png(w, h, 8, 6, [b"".join(bytes(p) for p in r) for r in rgba]),
                  Bitmap(32, [b"".join(bytes((b, g, r, a)) for (r, g, b, a) in row)
                              for row in rgba])))
    cases.append(("png-rgba16.png",
                  png(w, h, 16, 6, [b"".join(struct.pack(">HHHH", r * 256 + 0x7F, g * 256,
                                                          b * 256 + 0xFF, a * 256 + 3)
                                             for (r, g, b, a) in row) for row in rgba]),
                  Bitmap(32, [b"".join(bytes((b, g, r, a)) for (r, g, b, a) in row)
                              for row in rgba])))
    # Interlaced, large enough for every pass to hold pixels: palette,
    # gray and 16-bit RGBA.
    w, h = 11, 9
    pal = [((i * 61) % 256, (i * 23) % 256, (i * 7 + 1) % 256) for i in range(4)]
    idx = pattern(w, h, 4)
    cases.append(("png-palette2-interlaced.png",
                  png(w, h, 2, 3, [pack_bits(r, 2) for r in idx], pal, interlace=True),
                  Bitmap(8, [bytes(r) for r in idx], pal)))
    idx = pattern(w, h, 2)
    cases.append(("png-gray1-interlaced.png",
                  png(w, h, 1, 0, [pack_bits(r, 1) for r in idx], interlace=True),
                  Bitmap(8, [bytes(r) for r in idx], gray_palette(1))))
    rgba = [[((x * 23 + y) % 256, (y * 41) % 256, (x * y * 5) % 256, (x * 17 + y * 29) % 256)
             for x in range(w)] for y in range(h)]
    cases.append(("png-rgba16-interlaced.png",
                  png(w, h, 16, 6, [b"".join(struct.pack(">HHHH", r * 256 + 1, g * 256 + 0x80,
                                                          b * 256 + 0xFF, a * 256 + 9)
                                             for (r, g, b, a) in row) for row in rgba],
                      interlace=True),
                  Bitmap(32, [b"".join(bytes((b, g, r, a)) for (r, g, b, a) in row)
                              for row in rgba])))
    return cases


def broken_png_cases():
    """Damaged PNG files, which every build refuses."""
    w, h = 5, 3
    rows = [bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h)]
    data = zlib.compress(b"".join(b"\0" + r for r in rows))
    good = png(w, h, 8, 2, rows)
    sig = good[:8]

    def ihdr(width, height, depth, color_type):
        return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))

    head, iend = good[:33], chunk(b"IEND", b"")
    flip = lambda data, at: data[:at] + bytes((data[at] ^ 0x41,)) + data[at + 1:]
    return [
        ("cut-in-idat.png", good[:len(good) - 20]),
        ("no-idat.png", head + iend),
        ("ihdr-crc.png", flip(good, 30)),
        ("idat-crc.png", flip(good, len(good) - 13)),
        ("zero-width.png", sig + ihdr(0, h, 8, 2) + chunk(b"IDAT", data) + iend),
        ("depth-3.png", sig + ihdr(w, h, 3, 2) + chunk(b"IDAT", data) + iend),
        ("no-plte.png", sig + ihdr(w, h, 8, 3) + chunk(b"IDAT", zlib.compress(bytes(18))) + iend),
        ("short-data.png", head + chunk(b"IDAT", zlib.compress(b"\0" + rows[0])) + iend),
        ("bad-filter.png", head + chunk(b"IDAT", zlib.compress(b"".join(b"\7" + r for r in rows)))
         + iend),
    ]


def damaged_crc(data, kind):
    """`data` with the CRC of its first chunk of type `kind` damaged."""
    at = data.index(kind)
    end = at + 4 + struct.unpack(">I", data[at - 4:at])[0]
    return data[:end] + bytes((data[end] ^ 1,)) + data[end + 1:]


def odd_png_cases():
    """Files with faults that readers let through, each in its own way."""
    w, h = 5, 3
    rows = [bytes((x * 40 + y) % 256 for x in range(w * 3)) for y in range(h)]
    head, iend = png(w, h, 8, 2, rows)[:33], chunk(b"IEND", b"")
    gray = [bytes(r) for r in pattern(w, h, 256)]
    idx = [bytes(r) for r in pattern(w, h, 3)]
    return [
        # A gray key out of the depth's range: its low bits match.
        ("gray-key-range.png", png(w, h, 8, 0, gray, trns=b"\2" + gray[1][2:3])),
        ("gray2-key-range.png", png(w, h, 2, 0, [pack_bits(list(r), 2) for r in pattern(w, h, 4)],
                                    trns=b"\0\5")),
        # A damaged ancillary chunk is skipped: no transparency.
        ("gray-trns-crc.png", damaged_crc(png(w, h, 8, 0, gray, trns=b"\0" + gray[1][2:3]), b"tRNS")),
        ("palette-trns-crc.png", damaged_crc(png(w, h, 8, 3, idx, [(1, 2, 3), (4, 5, 6), (7, 8, 9)],
                                                 trns=b"\0\0"), b"tRNS")),
        ("rgb-trns-crc.png", damaged_crc(png(w, h, 8, 2, rows, trns=b"\0" + rows[0][0:1] + b"\0"
                                             + rows[0][1:2] + b"\0" + rows[0][2:3]), b"tRNS")),
        ("no-iend.png", png(w, h, 8, 2, rows)[:-12]),
        ("index-past-plte.png", png(w, h, 8, 3, [bytes(range(5))] * h, plte=[(1, 2, 3), (4, 5, 6)])),
        ("trns-too-long.png", png(w, h, 8, 3, [bytes((0, 1, 0, 1, 0))] * h,
                                  plte=[(1, 2, 3), (4, 5, 6)], trns=bytes(4))),
        ("trns-wrong-size.png", png(w, h, 8, 2, rows, trns=b"\0\1")),
        ("data-past-rows.png", head + chunk(b"IDAT", zlib.compress(
            b"".join(b"\0" + r for r in rows) + bytes(50))) + iend),
    ]


# --- running the tool --------------------------------------------------------

SKIPPED = 77  # exit status of a comparison that has no native xpmtool to compare with


def run_tool(command, *args):
    p = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1").replace("\r", "")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_as_native(work, native, command):
    """Another build's xpmtool (COMMAND, the Windows one) against the native
    one on the same files: the XPM each writes for every input of the table
    is the same file, and the PNGs each writes for those XPMs (every depth,
    with and without --alpha or --opaque) decode to the same XPM, read by
    either."""
    rc, out, _ = run_tool([native], "--version") if os.path.isfile(native) else (1, "", "")
    if rc != 0 or "PNG support: yes" not in out:
        print("SKIPPED: no native xpmtool with PNG support at %s (build the default preset first)"
              % native)
        return SKIPPED
    enter_fresh_folder(work)
    check = Checks("same-as-native")

    # The PNG outputs are checked for one XPM of each depth and the samples.
    samples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")
    xpms, depths = [], set()
    for sample in sorted(os.listdir(samples)):
        if sample.endswith(".xpm"):
            shutil.copy(os.path.join(samples, sample), sample[:-4] + ".native.xpm")
            xpms.append((sample[:-4] + ".native.xpm", 8))
    odd = [(name, data, None) for (name, data) in broken_png_cases() + odd_png_cases()]

    def convert_by_both(case):
        """The results of one input: checks as (ok, what), and the native XPM
        with its depth when both builds converted it."""
        name, data, want = case
        with open(name, "wb") as f:
            f.write(data)
        base = os.path.splitext(name)[0]
        ours = run_tool(command, "convert", name, base + ".ours.xpm")
        theirs = run_tool([native], "convert", name, base + ".native.xpm")
        results = [(ours[0] == theirs[0] and (ours[0] == 0 or want is None),
                    "%s: exit %d (native %d): %r" % (name, ours[0], theirs[0], ours[2]))]
        if ours[0] == theirs[0] == 0:
            results.append((read(base + ".ours.xpm") == read(base + ".native.xpm"),
                            "%s: the XPM differs from the native one" % name))
            if want is not None:
                return results, (base + ".native.xpm", want.bpp)
        return results, None

    for results, converted in side_by_side(convert_by_both, bmp_cases() + png_cases() + odd):
        for ok, what in results:
            check(ok, what)
        if converted is not None and converted[1] not in depths:
            depths.add(converted[1])
            xpms.append(converted)
    png_runs = []
    for xpm, bpp in xpms:
        extra = {8: ["--opaque"], 32: ["--alpha"]}.get(bpp)
        for options in ([], extra) if extra else ([],):
            png_runs.append((xpm, options))

    def png_by_both(run):
        """One XPM to PNG by each build, each PNG read back by each build."""
        xpm, options = run
        base = xpm[:-len(".native.xpm")]
        tag = base + (options[0][1:] if options else "")
        results, pngs = [], {}
        for who, tool in (("ours", command), ("native", [native])):
            rc, _, err = run_tool(tool, "convert", *options, xpm, "%s.%s.png" % (tag, who))
            results.append((rc == 0, "%s %s to PNG by %s: exit %d, %r" % (xpm, options, who, rc, err)))
            pngs[who] = "%s.%s.png" % (tag, who)
        # Each PNG read back by each tool: four XPM files, all the same.
        back = []
        for who, png_file in pngs.items():
            for reader, tool in (("ours", command), ("native", [native])):
                out = "%s.%s-by-%s.xpm" % (tag, who, reader)
                rc, _, err = run_tool(tool, "convert", png_file, out)
                back.append(read(out) if rc == 0 else None)
        results.append((None not in back and len(set(back)) == 1,
                        "%s %s: the PNGs of both builds do not read back the same" % (xpm, options)))
        return results

    for results in side_by_side(png_by_both, png_runs):
        for ok, what in results:
            check(ok, what)
    return check.finish()


def main():
    if sys.argv[1] == "--same-as":
        return same_as_native(sys.argv[3], sys.argv[2], sys.argv[4:])
    work, has_png, command = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
    enter_fresh_folder(work)

    def run(*args):
        return run_tool(command, *args)

    check = Checks("inputs")

    def convert_and_dump(case):
        """Checks, as (ok, what), of one input converted and its XPM dumped."""
        name, data, want = case
        with open(name, "wb") as f:
            f.write(data)
        out = os.path.splitext(name)[0] + ".xpm"
        rc, _, err = run("convert", "--keep-depth", name, out)
        if name.endswith(".png") and not has_png:
            return [(rc == 1 and err == "xpmtool: %s: PNG is not supported in this build\n" % name
                     and not os.path.exists(out), "%s: refused without PNG support (%d, %r)"
                     % (name, rc, err))]
        results = [(rc == 0 and err == "", "%s: convert exit %d, %r" % (name, rc, err))]
        if rc != 0:
            return results
        rc, text, err = run("dump", out)
        dump = json.loads(text)
        results.append((dump["info"].get("bitsPerPixel") == want.bpp,
                        "%s: %s bits per pixel, expected %d"
                        % (name, dump["info"].get("bitsPerPixel"), want.bpp)))
        load = dump["load"] or {}
        results.append((load.get("result") == 1, "%s: load result %s" % (name, load.get("result"))))
        if want.palette is None:
            results.append((load.get("palette") is None,
                            "%s: palette %r, expected none" % (name, load.get("palette"))))
        else:
            expected = [[b, g, r, 0] for (r, g, b) in want.palette]
            results.append((load.get("palette") == expected,
                            "%s: palette %r, expected %r" % (name, load.get("palette"), expected)))
        rows = [bytes.fromhex(r["bytes"]) for r in load.get("rows", [])]
        results.append((rows == want.rows, "%s: rows %r, expected %r" % (name, rows, want.rows)))
        return results

    # Headers that promise far more pixels than the file holds are refused
    # without a partial file: the BMP before anything is allocated, the PNG
    # when the memory cannot be had or the data runs out.
    def refused(case):
        name, data, message = case
        with open(name, "wb") as f:
            f.write(data)
        rc, _, err = run("convert", name, name + ".xpm")
        results = [(rc == 1 and not os.path.exists(name + ".xpm"),
                    "%s: exit %d, %r" % (name, rc, err))]
        if message is not None:
            results.append((err == message, "%s: message %r" % (name, err)))
        else:
            results.append((err.startswith("xpmtool: %s: " % name) and err.count("\n") == 1,
                            "%s: message %r" % (name, err)))
        return results

    huge_bmp = bmp(20000, 20000, 24, [])
    huge = [("huge.bmp", huge_bmp, "xpmtool: huge.bmp: the BMP file is truncated: its pixel data ends early\n")]
    if has_png:
        huge.append(("huge.png", png(1000000, 1000000, 8, 6, [b""]), None))

    # Damaged PNG files: a message that names the file and says so, exit
    # status 1, and no output file.
    def damaged(case):
        name, data = case
        with open(name, "wb") as f:
            f.write(data)
        rc, _, err = run("convert", name, name + ".xpm")
        return [(rc == 1 and not os.path.exists(name + ".xpm"), "%s: exit %d, %r" % (name, rc, err)),
                (err.startswith("xpmtool: %s: not a readable PNG file: " % name)
                 and err.count("\n") == 1, "%s: message %r" % (name, err))]

    # A sound PNG too large for a decoder that holds the whole image (the
    # Windows codec's, in a 32-bit process), past the pixel limit raised for
    # it: a message that says so.
    def too_large(_):
        side = 20000
        z = zlib.compressobj(9)
        data = b"".join(z.compress(b"\0" + bytes(3 * side)) for _ in range(side)) + z.flush()
        with open("too-large.png", "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2,
                                                                       0, 0, 0))
                    + chunk(b"IDAT", data) + chunk(b"IEND", b""))
        rc, _, err = run("convert", "--max-pixels", "400000000", "too-large.png", "too-large.xpm")
        return [(rc == 1 and not os.path.exists("too-large.xpm")
                 and err == "xpmtool: too-large.png: not enough memory to decode a 20000 x 20000 "
                            "PNG image\n", "too-large.png: exit %d, %r" % (rc, err))]

    cases = [(too_large, None)] if "Windows Imaging Component" in run("--version")[1] else []
    cases += [(convert_and_dump, case) for case in bmp_cases() + png_cases()]
    cases += [(refused, case) for case in huge]
    cases += [(damaged, case) for case in (broken_png_cases() if has_png else [])]
    for results in side_by_side(lambda task: task[0](task[1]), cases):
        for ok, what in results:
            check(ok, what)
    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
