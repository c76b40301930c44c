#!/usr/bin/env python3
"""xpmtool against files that lie about their size, and RLE-compressed BMPs.

- Hostile headers (tiny BMP, PNG and XPM files that claim huge images): each
  conversion runs under a memory limit of 256 MiB of address space and must
  end with exit status 1, the expected message and no output file.
- RLE8 and RLE4 BMPs made by hand, using every code (runs, absolute blocks
  with their padding, end of line, delta, end of bitmap), give the same XPM
  as the same image stored uncompressed; hostile runs and deltas are refused.

    tool_hostile_test.py WORK_DIR HAS_PNG COMMAND...

COMMAND... starts xpmtool (natively its path; in the cross build the
emulator followed by xpmtool.exe). Where the limit cannot be applied (a
sanitizer build reserves far more address space, and so does the emulator),
the cases run without it and a line says so. Ends with "N passed, N failed".
"""
import json
import os
import resource
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tool_checks import Checks, enter_fresh_folder  # noqa: E402
from tool_inputs import bmp, png  # noqa: E402
from tool_inputs import chunk as png_chunk  # noqa: E402

LIMIT = 256 << 20
PIXEL_LIMIT = ("the image has %d pixels, more than the limit of 268435456 (16384 x 16384) for "
               "compressed input; --max-pixels raises it")
OVERFLOW = ("info failed: not an XPM file, or the image data could not be processed "
            "(FLT_ERR_FORMAT, -9)")
ROW_LIMIT = ("one row of this image would need %d bytes, more than the limit of 268435456 "
             "bytes (256 MiB); --max-row-bytes raises it")


def bmp_header(width, height, bits, compression=0, palette=0, size_image=0, data=b""):
    """A BMP of a 40-byte header, `palette` black entries and `data`."""
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, compression, size_image,
                       2835, 2835, palette, 0)
    offset = 14 + 40 + 4 * palette
    return (b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info +
            bytes(4 * palette) + data)


png_signature = b"\x89PNG\r\n\x1a\n"


def png_bomb(side):
    """A 1-bit gray PNG of side x side zeros, compressed as far as it goes."""
    row = bytes(1 + (side + 7) // 8)
    z = zlib.compressobj(9)
    data = b"".join(z.compress(row) for _ in range(side)) + z.flush()
    return (png_signature + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0))
            + png_chunk(b"IDAT", data) + png_chunk(b"IEND", b""))


def xpm(values):
    return ('/* XPM */\nstatic char *a[] = {\n"%s",\n". c #000000",\n};\n' % values).encode()


def rle_bmp(width, height, bits, palette, data):
    """An RLE8 (bits 8) or RLE4 (bits 4) BMP with the given code bytes."""
    pal = b"".join(bytes((b, g, r, 0)) for (r, g, b) in palette)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 1 if bits == 8 else 2,
                       len(data), 2835, 2835, len(palette), 0)
    offset = 14 + 40 + len(pal)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + pal + data


def pack4(indices):
    out = bytearray()
    for i in range(0, len(indices), 2):
        hi = indices[i]
        lo = indices[i + 1] if i + 1 < len(indices) else 0
        out.append((hi << 4) | lo)
    return bytes(out)


# RLE8, 6 x 4, stored bottom-up. Rows as stored (the first is the bottom):
#   1 1 1 2 3 4   a run of 3, an absolute block of 3 (padded), end of line
#   0 0 5 5 0 0   a delta of 2 right, a run of 2, end of line
#   6 0 0 0 0 0   a run of 1, a delta of 1 right and 1 up
#   0 0 7 7 7 7   (the delta lands at x 2) a run of 4, end of bitmap
RLE8_ROWS = [[1, 1, 1, 2, 3, 4], [0, 0, 5, 5, 0, 0], [6, 0, 0, 0, 0, 0], [0, 0, 7, 7, 7, 7]]
RLE8_DATA = bytes([3, 1, 0, 3, 2, 3, 4, 0, 0, 0,
                   0, 2, 2, 0, 2, 5, 0, 0,
                   1, 6, 0, 2, 1, 1,
                   4, 7, 0, 1])
# RLE4, 7 x 3. Rows as stored:
#   1 2 1 2 1 3 4   a run of 5 alternating 1 and 2, a run of 2 (3, 4), end of line
#   5 6 7 8 9 0 10  an absolute block of 5 (3 bytes, padded to 4), a delta of 1
#                   right, a run of 1, end of line
#   0 0 0 0 0 0 0   end of bitmap at once
RLE4_ROWS = [[1, 2, 1, 2, 1, 3, 4], [5, 6, 7, 8, 9, 0, 10], [0] * 7]
RLE4_DATA = bytes([5, 0x12, 2, 0x34, 0, 0,
                   0, 5, 0x56, 0x78, 0x90, 0, 0, 2, 1, 0, 1, 0xA0, 0, 0,
                   0, 1])


def main():
    work, has_png, command = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]
    enter_fresh_folder(work)
    check = Checks("hostile")
    # Copies of standard input go here, where the test can see them.
    tmp = os.path.abspath("tmp")
    os.makedirs(tmp)
    os.environ["TMPDIR"] = tmp
    os.environ["TMP"] = tmp

    def limit_memory():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))

    def run(*args, limited=False):
        p = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, preexec_fn=limit_memory if limited else None)
        return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1").replace("\r", "")

    can_limit = run("--version", limited=True)[0] == 0
    if not can_limit:
        print("note: this build of xpmtool does not start under a 256 MiB address-space limit; "
              "the hostile cases run without it")

    # --- hostile headers ----------------------------------------------------
    refused = [
        # name, file content, extra options, message after "xpmtool: NAME: "
        ("wide-flat.bmp", bmp_header(2130706432, 0, 24), [],
         "not a readable BMP file: it has no pixels (2130706432 x 0)"),
        ("narrow-tall.bmp", bmp_header(0, 12582912, 24), [],
         "not a readable BMP file: it has no pixels (0 x 12582912)"),
        ("claims-20000.bmp", bmp_header(20000, 20000, 24), [],
         "the BMP file is truncated: its pixel data ends early"),
        ("claims-20000-8bit.bmp", bmp_header(20000, -20000, 8, palette=2, data=bytes(100)), [],
         "the BMP file is truncated: its pixel data ends early"),
        ("one-row-short.bmp", bmp_header(4, 3, 24, data=bytes(12 * 2 + 11)), [],
         "the BMP file is truncated: its pixel data ends early"),
        ("negative-width.bmp", bmp_header(-5, 3, 24, data=bytes(100)), [],
         "not a readable BMP file: its size is out of range"),
        ("rle-20000.bmp", rle_bmp(20000, 20000, 8, [(0, 0, 0)], bytes([0, 0])), [],
         "the BMP file is truncated: its RLE data ends early"),
        # An RLE BMP that ends at once: its pixels cost nothing in the file.
        ("rle-eob-20000.bmp", rle_bmp(20000, 20000, 8, [(0, 0, 0)], bytes([0, 1])), [],
         PIXEL_LIMIT % 400000000),
        ("offset-0.bmp", bmp_header(4, 4, 24, data=bytes(48))[:10] + bytes(4) +
         bmp_header(4, 4, 24, data=bytes(48))[14:], [],
         "not a readable BMP file: its pixel data would begin inside its headers"),
        ("flat.xpm", xpm("2000000000 0 1 1"), [], ROW_LIMIT % 2000000000),
        # Values-line numbers past their fields: refused as the module says.
        ("width-2^32.xpm", xpm("4294967296 1 1 1"), [], OVERFLOW),
        ("height-2^31.xpm", xpm("1 2147483648 1 1"), [], OVERFLOW),
        ("colors-2^36.xpm", xpm("1 1 68719476736 1"), [], OVERFLOW),
        ("wide.xpm", xpm("70000 1 1 1"), ["--max-row-bytes", "1000"],
         ROW_LIMIT.replace("268435456 bytes (256 MiB)", "1000 bytes") % 70000),
    ]
    if has_png:
        refused += [
            ("claims-million.png", png(1000000, 1000000, 8, 6, [b""]), [],
             PIXEL_LIMIT % 1000000000000),
            ("claims-million-raised.png", png(1000000, 1000000, 8, 6, [b""]),
             ["--max-pixels", "18446744073709551615"],
             "not a readable PNG file: Not enough image data"),
            # Interlaced: the decoder would hold the whole image.
            ("interlaced-16384.png", png_signature + png_chunk(b"IHDR", struct.pack(
                ">IIBBBBB", 16384, 16384, 8, 6, 0, 0, 1)) + png_chunk(b"IDAT", zlib.compress(b""))
             + png_chunk(b"IEND", b""), [], "not a readable PNG file: Not enough image data"),
            # A chunk that claims 2 GiB in a file of 44 bytes.
            ("chunk-2gib.png", png_signature + png_chunk(b"IHDR", struct.pack(
                ">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) + struct.pack(">I", 0x7FFFFFFF) + b"tEXtabc",
             [], "not a readable PNG file: the file ends inside its tEXt chunk"),
            # 49 KB of compressed zeros for 20000 x 20000 pixels.
            ("bomb.png", png_bomb(20000), [], PIXEL_LIMIT % 400000000),
            ("wide.png", png(100000000, 1, 8, 6, [b""]), [], ROW_LIMIT % 400000000),
        ]
    for name, data, options, message in refused:
        with open(name, "wb") as f:
            f.write(data)
        for out in (name + ".xpm", name + ".png" if has_png else name + ".bmp"):
            rc, _, err = run("convert", *options, name, out, limited=can_limit)
            check(rc == 1 and err == "xpmtool: %s: %s\n" % (name, message),
                  "%s to %s: exit %d, %r" % (name, out, rc, err))
            check(not os.path.exists(out), "%s: %s was left behind" % (name, out))
    # The limit is the only bar: raised, a wide XPM converts.
    with open("raised.xpm", "wb") as f:
        f.write(xpm("70000 1 1 1").replace(b'",\n};', b'",\n"' + b"." * 70000 + b'"\n};'))
    rc, _, err = run("convert", "--max-row-bytes=70000", "raised.xpm", "raised.bmp",
                     limited=can_limit)
    check(rc == 0 and err == "" and os.path.getsize("raised.bmp") > 70000,
          "raised limit: exit %d, %r" % (rc, err))
    # PNG output as wide or tall as PNG allows, past a million pixels a side
    # (libpng's; the Windows codec under the emulator keeps its own limit).
    if has_png and "libpng" in run("--version")[1]:
        for name, values, body in (("wide-1000001", "1000001 1 1 1", b"." * 1000001),
                                   ("tall-1000001", "1 1000001 1 1",
                                    b'",\n"'.join([b"."] * 1000001))):
            with open(name + ".xpm", "wb") as f:
                f.write(xpm(values).replace(b'",\n};', b'",\n"' + body + b'"\n};'))
            rc, _, err = run("convert", name + ".xpm", name + ".png", limited=can_limit)
            size = None
            if rc == 0:
                with open(name + ".png", "rb") as f:
                    size = struct.unpack(">II", f.read(24)[16:24])
            check(rc == 0 and err == "" and size == tuple(map(int, values.split()[:2])),
                  "%s to PNG: exit %d, %r, size %r" % (name, rc, err, size))
    # Every limit takes values up to 2^64 - 1, and no more.
    for option in ("--max-row-bytes", "--max-pixels", "--max-input-bytes"):
        rc, _, err = run("convert", option, "18446744073709551615", "raised.xpm", "largest.bmp")
        check(rc == 0 and err == "", "%s 2^64 - 1: exit %d, %r" % (option, rc, err))
        rc, _, err = run("convert", option, "18446744073709551616", "raised.xpm", "past.bmp")
        check(rc == 2 and not os.path.exists("past.bmp"), "%s 2^64: exit %d, %r" % (option, rc, err))
    # A 0-wide XPM is an image: it converts to BMP (no row data to copy).
    with open("zero.xpm", "wb") as f:
        f.write(xpm("0 3 1 1").replace(b'",\n};', b'",\n"",\n"",\n""\n};'))
    rc, _, err = run("convert", "zero.xpm", "zero.bmp")
    check(rc == 0 and err == "", "0-wide XPM to BMP: exit %d, %r" % (rc, err))

    # Input that is not a regular file: refused at its first bytes when it
    # cannot be an image, and past --max-input-bytes (an endless source
    # fills neither memory nor TMPDIR).
    def run_fed(data, *args):
        p = subprocess.run(command + list(args), input=data, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=limit_memory if can_limit else None)
        return p.returncode, (p.stdout + p.stderr).decode("latin-1").replace("\r", "")

    sun = xpm("1 1 1 1").replace(b'",\n};', b'",\n"."\n};')
    fed = [
        (bytes(1 << 20), ["convert", "-", "zeros.bmp"],
         "xpmtool: standard input: not an XPM, BMP or PNG file\n"),
        (b"y\n" * 100000, ["check", "-"], "standard input: not an XPM, BMP or PNG file\n"),
        (sun + b" " * 5000, ["convert", "--max-input-bytes", "4096", "-", "big.bmp"],
         "xpmtool: standard input: the input is larger than the limit of 4096 bytes for input "
         "that is not a regular file; --max-input-bytes raises it\n"),
        (sun + b" " * 5000, ["check", "--max-input-bytes=4096", "-"],
         "standard input: the input is larger than the limit of 4096 bytes for input that is "
         "not a regular file; --max-input-bytes raises it\n"),
        (sun, ["convert", "--max-input-bytes", "4096", "-", "small.bmp"], ""),
    ]
    for data, args, expected in fed:
        rc, out = run_fed(data, *args)
        check(rc == (1 if expected else 0) and out == expected,
              "%s of %d bytes: exit %d, %r" % (" ".join(args), len(data), rc, out))
    # A pipe whose first read gives only part of a signature: judged on the
    # first bytes of the input, not of the first read.
    def run_in_pieces(first, rest, *args):
        p = subprocess.Popen(command + list(args), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        p.stdin.write(first)
        p.stdin.flush()
        time.sleep(0.3)
        out, err = p.communicate(rest)
        return p.returncode, (out + err).decode("latin-1").replace("\r", "")

    red = bmp(2, 1, 24, [bytes((0, 0, 255)) * 2])
    pieces = [("BMP", red, 1, ""), ("not an image", b"yy\n" * 10, 2,
                                     "xpmtool: standard input: not an XPM, BMP or PNG file\n")]
    if has_png:
        pieces.append(("PNG", png(2, 1, 8, 2, [bytes((255, 0, 0)) * 2]), 3, ""))
    for what, data, split, expected in pieces:
        with open("whole", "wb") as f:
            f.write(data)
        run("convert", "--to", "bmp", "whole", "whole.bmp")
        rc, out = run_in_pieces(data[:split], data[split:], "convert", "--to", "bmp", "-",
                                "pieces.bmp")
        same = expected or (os.path.exists("pieces.bmp") and
                            open("pieces.bmp", "rb").read() == open("whole.bmp", "rb").read())
        check(rc == (1 if expected else 0) and out == expected and same,
              "%s through a pipe, %d bytes then the rest: exit %d, %r, same as from a file: %s"
              % (what, split, rc, out, same))
    left = [n for n in os.listdir(tmp) if n.startswith("xpmtool")]
    check(not left, "standard input left copies behind: %r" % left)

    # --- RLE ----------------------------------------------------------------
    pal8 = [(i * 30, 255 - i * 30, i * 7) for i in range(8)]
    pal4 = [(i * 16, i * 8, 255 - i * 16) for i in range(16)]
    for name, bits, rows, data, pal in (("rle8", 8, RLE8_ROWS, RLE8_DATA, pal8),
                                        ("rle4", 4, RLE4_ROWS, RLE4_DATA, pal4)):
        w, h = len(rows[0]), len(rows)
        stored = [bytes(r) if bits == 8 else pack4(r) for r in rows]
        plain = bmp(w, h, bits, list(reversed(stored)), pal)  # bmp() takes rows top first
        for tag, content in (("rle", rle_bmp(w, h, bits, pal, data)), ("plain", plain)):
            os.makedirs(tag, exist_ok=True)
            with open(os.path.join(tag, name + ".bmp"), "wb") as f:
                f.write(content)
            rc, _, err = run("convert", "--keep-depth", os.path.join(tag, name + ".bmp"),
                             os.path.join(tag, name + ".xpm"))
            check(rc == 0 and err == "", "%s %s: exit %d, %r" % (tag, name, rc, err))
        same = os.path.exists("rle/%s.xpm" % name) and os.path.exists("plain/%s.xpm" % name) and \
            open("rle/%s.xpm" % name, "rb").read() == open("plain/%s.xpm" % name, "rb").read()
        check(same, "%s: the XPM differs from that of the same image uncompressed" % name)
        rc, text, _ = run("dump", "rle/%s.xpm" % name)
        got = [list(bytes.fromhex(r["bytes"])) for r in json.loads(text)["load"]["rows"]] \
            if rc == 0 else None
        check(got == list(reversed(rows)), "%s: rows %r" % (name, got))
    # Without the final end-of-bitmap code, and top-down.
    for name, content in (("no-eob.bmp", rle_bmp(2, 1, 8, pal8, bytes([2, 3, 0, 0]))),):
        with open(name, "wb") as f:
            f.write(content)
        rc, _, err = run("convert", name, name + ".xpm")
        check(rc == 0 and err == "", "%s: exit %d, %r" % (name, rc, err))

    past_row = "not a readable BMP file: RLE data writes past the end of a row"
    past_last = "not a readable BMP file: RLE data writes past the last row"
    delta_out = "not a readable BMP file: an RLE delta moves outside the image"
    ends = "the BMP file is truncated: its RLE data ends early"
    hostile = [
        ("run-past-row", 8, 4, 2, [5, 1, 0, 1], past_row),
        ("absolute-past-row", 8, 4, 2, [0, 5, 1, 2, 3, 4, 5, 0, 0, 1], past_row),
        ("rle4-run-past-row", 4, 3, 1, [4, 0x11, 0, 1], past_row),
        ("delta-past-right", 8, 4, 2, [0, 2, 5, 0, 0, 1], delta_out),
        ("delta-past-top", 8, 4, 2, [0, 2, 0, 2, 0, 1], delta_out),
        ("after-last-row", 8, 1, 1, [1, 1, 0, 0, 1, 1, 0, 1], past_last),
        ("absolute-cut-short", 8, 4, 1, [0, 4, 1, 2], ends),
        ("delta-cut-short", 8, 4, 2, [0, 2, 1], ends),
        ("ends-before-last-row", 8, 2, 3, [2, 1, 0, 0], ends),
        ("odd-byte-at-end", 8, 2, 2, [2, 1, 0, 0, 2], ends),
    ]
    for name, bits, w, h, data, message in hostile:
        path = name + ".bmp"
        with open(path, "wb") as f:
            f.write(rle_bmp(w, h, bits, pal8 if bits == 8 else pal4, bytes(data)))
        rc, _, err = run("convert", path, name + ".xpm")
        check(rc == 1 and err == "xpmtool: %s: %s\n" % (path, message),
              "%s: exit %d, %r" % (name, rc, err))
        check(not os.path.exists(name + ".xpm"), "%s: output left behind" % name)
    # RLE compression that does not fit the depth.
    with open("rle8-24.bmp", "wb") as f:
        f.write(bmp_header(2, 2, 24, compression=1, data=bytes([0, 1])))
    rc, _, err = run("convert", "rle8-24.bmp", "rle8-24.xpm")
    check(rc == 1 and err == "xpmtool: rle8-24.bmp: not a readable BMP file: RLE8 compression "
          "with 24 bits per pixel\n", "RLE8 with 24 bits: exit %d, %r" % (rc, err))

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
