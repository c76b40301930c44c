"""What the tool's Python tests share: a fresh work folder, the count of
checks in the form the ctest registrations read (a "FAILED [TAG] ..." line
per failed check, then "N passed, N failed"), independent cases run side
by side, and a reader of the PNGs the tool writes."""
import concurrent.futures
import os
import shutil
import struct
import zlib


def enter_fresh_folder(path):
    """Empties `path` (made anew) and makes it the current folder."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    os.chdir(path)


class Checks:
    def __init__(self, tag):
        self.tag = tag
        self.passed = 0
        self.failed = 0

    def __call__(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAILED [%s] %s" % (self.tag, what))

    def finish(self):
        """Prints the count; the exit status of the test (0 when all passed)."""
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 0 if self.failed == 0 else 1


def side_by_side(case, items):
    """case(item) for every item, several at once (each starts processes of
    its own, and under an emulator a process takes a while to start); the
    results in the order of `items`. Cases must not share files. The number
    at once: XPM_TEST_THREADS, else the number of processors."""
    workers = int(os.environ.get("XPM_TEST_THREADS") or os.cpu_count() or 1)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
        return list(pool.map(case, items))


def read_png(path):
    """The pixels of an 8-bit, non-interlaced PNG as rows of (r, g, b, a)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks, idat = 8, {}, b""
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        at += 12 + size
    w, h, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert depth == 8 and interlace == 0, "an 8-bit image without interlace expected"
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[color]
    raw, stride, rows, prev = zlib.decompress(idat), w * channels, [], bytes(w * channels)
    for y in range(h):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up, corner = prev[i], prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pred = min((abs(p - left), 0, left), (abs(p - up), 1, up), (abs(p - corner), 2, corner))[2]
                line[i] = (line[i] + pred) & 255
        prev = bytes(line)
        rows.append(prev)
    plte, trns = chunks.get(b"PLTE", b""), chunks.get(b"tRNS", b"")
    out = []
    for row in rows:
        pixels = []
        for x in range(w):
            p = row[x * channels:(x + 1) * channels]
            if color == 3:
                i = p[0]
                pixels.append(tuple(plte[3 * i:3 * i + 3]) + (trns[i] if i < len(trns) else 255,))
            elif color == 2:
                pixels.append(tuple(p) + (255,))
            elif color == 6:
                pixels.append(tuple(p))
            elif color == 0:
                pixels.append((p[0], p[0], p[0], 255))
            else:
                pixels.append((p[0], p[0], p[0], p[1]))
        out.append(pixels)
    return out
