"""What the tree cannot steer on Linux: a directory swapped for a link while the walk runs, mounts
hidden under other mounts, and entries whose kind the file system does not tell."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from linux_harness import FixtureCase, run

HELPERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers")
# Inside the box: openat2 fails as on kernels before 5.6, so the component-by-component open is
# the one under test.
WITHOUT_OPENAT2 = "strace -f -qq -o /dev/null -e trace=openat2 -e inject=openat2:error=ENOSYS "


def build_helper(name, *flags):
    """Compiles helpers/NAME.c once per test run into a temporary folder; returns its path."""
    folder = build_helper.folder = getattr(build_helper, "folder", None) or tempfile.mkdtemp(
        prefix="trovik-helpers-")
    binary = os.path.join(folder, name)
    if not os.path.exists(binary):
        subprocess.run(["cc", "-O2", "-Wall", "-o", binary, os.path.join(HELPERS, name + ".c"),
                        *flags], check=True)
    return binary


class SwappedForALinkTest(FixtureCase):
    PAIRS = 16

    def setUp(self):
        super().setUp()
        self.swapper = build_helper("exchange_loop")
        # race/dN is a folder with one file; race/lN a link to the sandbox's root. A second mount
        # holds a file that only an escape through a link could reach under another path.
        self.allowed = {"/mnt/t/elsewhere.txt"}
        for n in range(self.PAIRS):
            self.file("race/d%d/in-%d.txt" % (n, n))
            os.symlink("/", self.path("race/l%d" % n))
            for name in ("d%d" % n, "l%d" % n):
                self.allowed |= {"/race/" + name, "/race/%s/in-%d.txt" % (name, n)}
        self.directory("mnt/t")
        self.stop = self.path("stop-swapping")

    def walk_while_swapping(self, shell_prefix="", runs=12):
        """Runs the tool runs times while every pair is swapped; returns the escapes and the
        number of failed listings seen."""
        names = [n for i in range(self.PAIRS) for n in ("d%d" % i, "l%d" % i)]
        swapper = subprocess.Popen([self.swapper, self.path("race"), "60", self.stop, *names],
                                   stdout=subprocess.PIPE)
        escapes, errors = set(), 0
        try:
            time.sleep(0.05)
            for _ in range(runs):
                # A walk that escapes runs away into the whole box: 30 s is far beyond any
                # walk of this fixture.
                result = run(self.fixture, "", shell_prefix=shell_prefix, timeout=30,
                             mounts=[("--tmpfs", "/mnt/t"), ("--symlink", "x", "/mnt/t/elsewhere.txt")])
                self.assertEqual(result.status, 0)
                escapes |= set(result.found_files()) - self.allowed
                errors += result.summary()[1]
        finally:
            open(self.stop, "w").close()
            swaps = int(swapper.communicate(timeout=30)[0])
        self.assertGreater(swaps, 0)
        return escapes, errors

    def test_a_directory_that_became_a_link_is_never_followed(self):
        escapes, errors = self.walk_while_swapping()
        self.assertEqual(sorted(escapes)[:5], [])
        self.assertGreater(errors, 0)  # a folder that became a link failed its listing

    def test_never_followed_where_the_system_lacks_openat2(self):
        escapes, _ = self.walk_while_swapping(shell_prefix=WITHOUT_OPENAT2)
        self.assertEqual(sorted(escapes)[:5], [])


class HiddenMountTest(FixtureCase):
    def test_a_mount_hidden_under_another_is_no_boundary_and_no_root(self):
        # proc on /a/b, then a tmpfs over /a whose own b holds a file; likewise a tmpfs on /c/d
        # covered by a tmpfs on /c. Only what a path reaches counts.
        result = run(self.fixture, r"\.txt$", mounts=[
            ("--proc", "/a/b"), ("--tmpfs", "/a"), ("--dir", "/a/b"),
            ("--symlink", "x", "/a/b/under-proc.txt"),
            ("--tmpfs", "/c/d"), ("--symlink", "x", "/c/d/hidden.txt"), ("--tmpfs", "/c"),
            ("--dir", "/c/d"), ("--symlink", "x", "/c/d/seen.txt")])
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/a/b/under-proc.txt", "/c/d/seen.txt"])
        self.assertEqual(result.summary(), (2, 0))
        roots = [t for t in result.texts() if t.startswith("Detected root directory")]
        self.assertEqual(roots, ["Detected root directory '/'", "Detected root directory '/a'",
                                 "Detected root directory '/c'"])

    def test_a_visible_mount_below_a_root_is_still_left_to_its_own_walk(self):
        self.file("top.txt")
        result = run(self.fixture, r"\.txt$", shell_prefix=WITHOUT_OPENAT2, mounts=[
            ("--tmpfs", "/m"), ("--symlink", "x", "/m/on-m.txt")])
        self.assertEqual(result.found_files(), ["/m/on-m.txt", "/top.txt"])
        self.assertEqual(result.summary(), (2, 0))


class UntypedEntryTest(FixtureCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists("/dev/fuse") or not shutil.which("fusermount3"):
            self.skipTest("FUSE is not available")
        server = build_helper("untyped_fs", *subprocess.run(
            ["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True,
            check=True).stdout.split())
        self.mount = tempfile.mkdtemp(prefix="trovik-fuse-")
        self.server = subprocess.Popen([server, self.mount])
        self.addCleanup(self._unmount)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.mount):
            self.assertLess(time.monotonic(), deadline, "the FUSE file system did not mount")
            time.sleep(0.02)

    def _unmount(self):
        subprocess.run(["fusermount3", "-u", self.mount])
        self.server.wait(timeout=10)
        os.rmdir(self.mount)

    def test_an_entry_of_unknown_kind_fails_the_listing_and_is_never_a_file(self):
        # Every entry comes with d_type unknown; "broken" is a folder that cannot be looked up.
        # Both listings of the root meet it, so both fail: counted twice, named by the folder
        # listed, and nothing of that listing is kept.
        self.directory("f")
        result = run(self.fixture, "", mounts=[("--bind", self.mount, "/f")])
        self.assertEqual(result.status, 0)
        self.assertNotIn("/f/broken", result.found_files())
        self.assertEqual(result.texts("ERROR")[:2], ["ProcessDirectory: ERR_NO_ACCESS /f"] * 2)
        self.assertEqual(result.summary(), (0, 2))

    def test_entries_of_unknown_kind_that_can_be_looked_up_are_sorted_by_it(self):
        self.directory("f")
        result = run(self.fixture, "", mounts=[("--bind", os.path.join(self.mount, "sub"), "/f")])
        self.assertEqual(result.found_files(), ["/f/deep.txt"])
        self.assertEqual(result.summary(), (1, 0))


if __name__ == "__main__":
    unittest.main()
