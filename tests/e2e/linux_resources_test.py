"""What the tool's own resources cannot cost: a listing without end fails instead of eating the
machine."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from linux_harness import FixtureCase, run

HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers")


class FuseCase(FixtureCase):
    """A fixture with a FUSE file system of helpers/SERVER.c mounted for the test."""
    SERVER = None

    def setUp(self):
        super().setUp()
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            self.skipTest("FUSE is not available")
        build = tempfile.mkdtemp(prefix="trovik-helper-")
        self.addCleanup(shutil.rmtree, build)
        server = os.path.join(build, self.SERVER)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True,
                               text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-o", server,
                        os.path.join(HELPERS, self.SERVER + ".c"), *flags], check=True)
        self.mount = tempfile.mkdtemp(prefix="trovik-fuse-")
        self.server = subprocess.Popen([server, self.mount])
        self.addCleanup(self._unmount)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.mount):
            self.assertLess(time.monotonic(), deadline, "the FUSE file system did not mount")
            time.sleep(0.02)

    def _unmount(self):
        subprocess.run(["fusermount3", "-u", self.mount])
        try:
            self.server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            subprocess.run(["fusermount3", "-u", "-z", self.mount])
            self.server.kill()
            self.server.wait()
        os.rmdir(self.mount)


class EndlessListingTest(FuseCase):
    SERVER = "endless_fs"

    def test_a_listing_without_end_fails_and_the_rest_is_walked(self):
        # /f/endless lists for ever; it fails once it passes the most a listing holds, counted
        # twice and named, and the walk ends with the rest of the drive.
        self.directory("f")
        self.file("top.txt")
        result = run(self.fixture, r"\.txt$", mounts=[("--bind", self.mount, "/f")], timeout=60)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/f/ok.txt", "/top.txt"])
        self.assertEqual(result.summary(), (2, 2))
        failed = {t for t in result.texts("ERROR") if t.startswith("ProcessDirectory:")}
        self.assertLessEqual(failed, {"ProcessDirectory: ERR_NO_ACCESS /f/endless"})


if __name__ == "__main__":
    unittest.main()
