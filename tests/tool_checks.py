"""What the tool's Python tests share: a fresh work folder, the count of
checks in the form the ctest registrations read (a "FAILED [TAG] ..." line
per failed check, then "N passed, N failed"), and independent cases run side
by side."""
import concurrent.futures
import os
import shutil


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
