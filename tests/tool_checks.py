"""What the tool's Python tests share: a fresh work folder, and the count of
checks in the form the ctest registrations read (a "FAILED [TAG] ..." line
per failed check, then "N passed, N failed")."""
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
