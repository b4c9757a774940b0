"""Drives that stop answering on Linux: FUSE mounts (helpers/hang_fs.c) that hold chosen requests
forever cost the run the bound, never the answer for the healthy part.

The runs use the build's short-bound binary (the shipped one waits the documented bound). A run
may linger after "Done!" while the kernel holds one of its threads: each test takes the output up
to "Done!", then releases the mounts, which lets the thread and the process go.
"""
import errno
import os
import subprocess
import tempfile
import threading
import time
import unittest

from hang_mount import HangMount, LoopImage
from linux_harness import (FixtureCase, Run, check_confined, command, environment,
                            fuse_available, lone_user, run, seconds)

SHORT_BOUND_BIN = os.environ.get("TROVIK_SHORT_BOUND_BIN", "")
BOUND = int(os.environ.get("TROVIK_SHORT_BOUND_MS", "0")) / 1000
# Only guards against a run that never ends; a loaded machine may be slow to start a box.
MARGIN = 30


class HangCase(FixtureCase):
    def setUp(self):
        super().setUp()
        if not SHORT_BOUND_BIN:
            self.skipTest("TROVIK_SHORT_BOUND_BIN is not set")
        if not fuse_available():
            self.skipTest("FUSE is not available")

    def hang_mount(self, at, entries, hangs=(), subtype="hang", slow=(), fail=()):
        """A hang_fs mount at the absolute path at of the box. It is mounted in the fixture
        itself, which the box's root takes with its mounts: a bind of the mount alone would have
        the box's setup ask for the mount root's attributes, which a hang there holds."""
        return HangMount(self, entries, hangs, subtype, path=self.path(at.lstrip("/")), slow=slow,
                         fail=fail)

    def run_until_done(self, *args, mounts=(), hang_mounts=(), confine=None, at_done=None):
        """Runs the short-bound binary (confined as run() does it); returns its Run and the
        seconds until "Done!" was read. at_done(pid of bwrap) is called once "Done!" is read,
        before the mounts are released."""
        started = time.monotonic()
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        process = subprocess.Popen(command(self.fixture, *args, mounts=mounts, confine=confine),
                                   stdout=subprocess.PIPE, stderr=errors,
                                   env=environment(TROVIK_BIN=SHORT_BOUND_BIN))
        lines, done, elapsed = [], threading.Event(), [None]

        def read():
            for line in process.stdout:
                lines.append(line)
                if line.rstrip(b"\n").endswith(b" [INFO] Done!"):
                    elapsed[0] = time.monotonic() - started
                    done.set()

        reader = threading.Thread(target=read)
        reader.start()
        done.wait(BOUND + MARGIN)
        if at_done is not None and done.is_set():
            at_done(process.pid)
        for mount in hang_mounts:
            mount.release()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=30)
        reader.join(timeout=30)
        process.stdout.close()
        self.assertTrue(done.is_set(), "no Done! within %g s:\n%s" % (
            BOUND + MARGIN, b"".join(lines).decode(errors="replace")))
        self.assertLess(elapsed[0], BOUND + MARGIN)
        errors.seek(0)
        result = Run(subprocess.CompletedProcess(process.args, process.returncode,
                                                 b"".join(lines), errors.read()))
        check_confined(confine, result)
        return result, elapsed[0]


class RootSelectionTest(HangCase):
    def test_a_root_whose_check_does_not_answer_is_one_failed_listing(self):
        self.file("top.txt")
        self.file("d/x.txt")
        stuck = self.hang_mount("/f", ["in-f.txt"], hangs=["getattr:/"])
        healthy = self.hang_mount("/g", ["g/in-g.txt"])
        result, _ = self.run_until_done(r"\.txt$", hang_mounts=[stuck, healthy])
        self.assertIn("getattr /", stuck.held)
        self.assertEqual(result.roots(), ["/", "/g"])
        self.assertEqual(result.found_files(), ["/d/x.txt", "/g/g/in-g.txt", "/top.txt"])
        self.assertEqual(result.summary(), (3, 1))
        self.assertEqual(result.texts("ERROR")[0], "ProcessDirectory: ERR_NO_ACCESS /f")
        # The drives that answer are walked at once, beside the silent one's check, which counts
        # once its bound has passed.
        walk = next(l for l in result.lines if "] ProcessDirectory: /" in l)
        failed = next(l for l in result.lines if "ERR_NO_ACCESS /f" in l)
        self.assertLess(seconds(walk), BOUND / 2)
        self.assertGreaterEqual(seconds(failed), BOUND)

    def test_a_root_whose_check_answers_late_is_detected_and_walked_then(self):
        self.file("top.txt")
        late = self.hang_mount("/f", ["in-f.txt"], slow=["getattr:/=%d" % (BOUND * 700)])
        result, _ = self.run_until_done(r"\.txt$", hang_mounts=[late])
        self.assertEqual(result.roots(), ["/", "/f"])
        self.assertEqual(result.found_files(), ["/f/in-f.txt", "/top.txt"])
        self.assertEqual(result.summary(), (2, 0))
        walk = next(l for l in result.lines if "] ProcessDirectory: /" in l)
        self.assertLess(seconds(walk), BOUND / 2)

    def test_a_root_whose_check_fails_is_one_failed_listing_unless_it_has_no_medium(self):
        # A share whose server went away answers every request with ENOTCONN; an empty card
        # reader's mount answers ENOMEDIUM, and is not there to walk.
        self.file("top.txt")
        for error, errors in [(errno.ENOTCONN, 1), (errno.EIO, 1), (errno.ENOMEDIUM, 0)]:
            with self.subTest(error=errno.errorcode[error]):
                dropped = self.hang_mount("/s", ["remote.txt"], subtype="sshfs",
                                          fail=["getattr:/=%d" % error])
                result, _ = self.run_until_done(r"\.txt$", "-n", hang_mounts=[dropped])
                self.assertEqual(result.roots(), ["/"])
                self.assertEqual(result.found_files(), ["/top.txt"])
                self.assertEqual(result.summary(), (1, errors))
                self.assertEqual(result.texts("ERROR")[:-1],
                                 ["ProcessDirectory: ERR_NO_ACCESS /s"] * errors)
            self.doCleanups()
            self.setUp()
            self.file("top.txt")

    def test_a_network_mount_left_out_is_never_touched(self):
        self.file("top.txt")
        for args, errors in [((), 0), (("-n",), 1)]:
            with self.subTest(args=args):
                stuck = self.hang_mount("/s", ["remote.txt"], hangs=["getattr:/"],
                                        subtype="sshfs")
                result, _ = self.run_until_done(r"\.txt$", *args, hang_mounts=[stuck])
                self.assertEqual(result.found_files(), ["/top.txt"])
                self.assertEqual(result.summary(), (1, errors))
                self.assertEqual(stuck.held, ["getattr /"] * errors)


class SlowDriveTest(HangCase):
    def test_a_drive_that_answers_each_request_within_the_bound_is_walked_to_the_end(self):
        # Each listing takes several requests, and longer than the bound in all: a folder of
        # 7,000 long names needs several replies, and the root's listing one more to learn it is
        # at its end.
        half = int(BOUND * 1000 * 0.6)
        big = ["big/%04d-a-name-long-enough-to-fill-the-replies.txt" % i for i in range(7000)]
        for what, entries, slow in [
                ("a folder of many replies", big, ["readdir:/big=%d" % (BOUND * 1000 // 4)]),
                ("a root of two replies", ["a.txt", "b/c.txt"], ["readdir:/=%d" % half])]:
            with self.subTest(what):
                self.file("local.txt")
                mount = self.hang_mount("/f", entries, slow=slow)
                result, elapsed = self.run_until_done(r"\.txt$", hang_mounts=[mount])
                expected = ["/local.txt"] + ["/f/" + e for e in entries]
                self.assertEqual(result.found_files(), sorted(expected))
                self.assertEqual(result.summary(), (len(expected), 0))
                self.assertGreater(elapsed, BOUND)  # the listing took longer than the bound
            self.doCleanups()
            self.setUp()


class ToolLimitTest(HangCase):
    """The tool's own limits never count against a drive. A process limit holds for an
    unprivileged user only, so the tool runs as a user of its own, whose only process it is."""

    def test_a_healthy_drive_that_waits_for_the_threads_a_stuck_one_holds_is_walked(self):
        # Under the limit the stuck drive's held calls take every thread the tool may start,
        # and the healthy drive, walked after it, waits for a thread.
        self.file("local.txt")
        stuck = self.hang_mount("/a", ["d%02d/x.txt" % i for i in range(30)],
                                hangs=["opendir:/d*"])
        healthy = self.hang_mount("/g", ["a/b/c.txt", "a/e.txt", "top.txt"])
        result, _ = self.run_until_done(r"\.txt$", hang_mounts=[stuck, healthy],
                                        confine=dict(user=lone_user(), nproc=3))
        self.assertEqual(result.found_files(),
                         ["/g/a/b/c.txt", "/g/a/e.txt", "/g/top.txt", "/local.txt"])
        self.assertEqual(result.summary(), (4, 60))  # each of the stuck drive's folders, twice


    def test_a_stuck_drive_costs_the_others_no_descriptors_and_holds_few_threads(self):
        # 3,000 folders whose opens hang, beside a local tree and a healthy FUSE drive whose
        # listings come after the stuck drive's have started: the healthy drives are walked whole
        # in one bound, and after "Done!" the kernel holds no more of the tool's threads than a
        # drive may have calls in flight: 128, or a sixteenth of the descriptors the tool may use.
        expected = []
        for i in range(200):
            for j in range(10):
                expected.append("/local/l%03d/f%d.txt" % (i, j))
                self.file(expected[-1][1:])
        tree = ["g%02d/f%d.txt" % (i, j) for i in range(50) for j in range(2)]
        expected += ["/g/" + path for path in tree]
        for confine, most in [(None, 128), (dict(nofile=64), 64 // 16)]:
            with self.subTest(confine=confine):
                stuck = self.hang_mount("/a", ["d%04d/" % i for i in range(3000)],
                                        hangs=["opendir:/d*"])
                healthy = self.hang_mount("/g", tree, slow=["readdir:/=1000"])
                held = []
                result, elapsed = self.run_until_done(
                    r"\.txt$", hang_mounts=[stuck, healthy], confine=confine,
                    at_done=lambda pid: held.append(threads_in_kernel(pid)))
                self.assertEqual(result.found_files(), sorted(expected))
                processed, errors = result.summary()
                self.assertEqual(processed, len(expected))
                self.assertGreaterEqual(errors, 2)
                self.assertLessEqual(held[0], most)
                self.assertLess(elapsed, 2 * BOUND)
            self.doCleanups()
            self.setUp()
            for path in expected:
                if path.startswith("/local/"):
                    self.file(path[1:])

    def test_at_the_lowest_limits_a_stuck_drive_costs_a_healthy_walk_one_bound(self):
        # A folder of the stuck drive whose open hangs keeps what its call holds for good, with
        # only a few descriptors to spare: the local tree must still be walked whole, within
        # about one bound of the start. At three to spare, and at five, where the tool keeps
        # its system folders open and so has three too, nothing is kept for the folders below
        # a root, and the held open must keep no more than the one descriptor the kernel set
        # aside for it.
        expected = []
        for i in range(100):
            for j in range(10):
                expected.append("/local/l%03d/f%d.txt" % (i, j))
                self.file(expected[-1][1:])
        held = run(self.fixture, "^$", confine=dict(inherit=0)).confined["held"]
        for spare in (3, 4, 5, 6, 8, 10):
            with self.subTest(spare=spare):
                stuck = self.hang_mount("/a", ["d%d/" % i for i in range(20)],
                                        hangs=["opendir:/d*"])
                result, elapsed = self.run_until_done(
                    r"\.txt$", hang_mounts=[stuck], confine=dict(nofile=held + spare))
                self.assertEqual(result.confined["spare"], spare)
                self.assertEqual(result.found_files(), sorted(expected))
                self.assertEqual(result.summary()[0], len(expected))
                self.assertLess(elapsed, 1.5 * BOUND)
            self.doCleanups()
            self.setUp()
            for path in expected:
                self.file(path[1:])


def threads_in_kernel(pid):
    """How many threads of pid and its descendants wait in the kernel without interruption (a
    FUSE request their daemon holds)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    count, todo = 0, [pid]
    while todo:
        current = todo.pop()
        todo += children.get(current, [])
        try:
            tasks = os.listdir("/proc/%d/task" % current)
        except OSError:
            continue
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/stat" % (current, task)) as stat:
                    count += stat.read().rsplit(")", 1)[1].split()[0] == "D"
            except OSError:
                pass
    return count

class RestingDriveTest(HangCase):
    def test_an_overlay_whose_layer_is_a_stuck_drive_is_bounded(self):
        # The layer is mounted at one path outside the box and in it, as the overlay's options
        # name it, so that the walk finds the drive the overlay rests on.
        self.file("local.txt")
        lower_path = tempfile.mkdtemp(prefix="trovik-lower-")
        lower = HangMount(self, ["a/x.txt", "top.txt"], hangs=["readdir:/a"], path=lower_path)
        layers = tempfile.mkdtemp(prefix="trovik-layers-")
        self.addCleanup(subprocess.run, ["rm", "-rf", layers])
        os.mkdir(os.path.join(layers, "upper"))
        os.mkdir(os.path.join(layers, "work"))
        overlay = self.directory("ov")
        options = "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower_path, layers, layers)
        self.addCleanup(subprocess.run, ["umount", "-l", overlay], stderr=subprocess.DEVNULL)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, overlay], check=True)
        result, _ = self.run_until_done(r"\.txt$", mounts=[("--bind", lower_path, lower_path)],
                                        hang_mounts=[lower])
        self.assertEqual(result.found_files(),
                         sorted(["/local.txt", "/ov/top.txt", lower_path + "/top.txt"]))
        self.assertIn("ProcessDirectory: ERR_NO_ACCESS /ov/a", result.texts("ERROR"))

    def test_a_file_system_on_a_loop_device_whose_image_is_on_a_stuck_drive_is_bounded(self):
        # The image's drive is mounted at one path outside the box and in it, as the loop
        # device's backing file names it, so that the walk finds the drive the ext4 rests on;
        # with /sys there, the backing file can be read. The image's drive answers until the
        # ext4 is mounted, then holds every read.
        self.file("local.txt")
        self.file("d/deeper.txt")
        image = LoopImage(self, ["top.txt", "a/x.txt"], self.path("disk"))
        image.hold()
        sysfs = [("--ro-bind", "/sys/dev", "/sys/dev"), ("--ro-bind", "/sys/devices", "/sys/devices")]
        result, elapsed = self.run_until_done(
            r"\.txt$", mounts=[("--bind", image.path, image.path), *sysfs], hang_mounts=[image])
        self.assertTrue(image.held)
        self.assertEqual(result.found_files(), ["/d/deeper.txt", "/local.txt"])
        processed, errors = result.summary()
        self.assertEqual(processed, 3)  # and the image itself, on its drive, walked as well
        self.assertGreaterEqual(errors, 2)
        self.assertIn("ProcessDirectory: ERR_NO_ACCESS /disk", result.texts("ERROR"))
        self.assertLess(elapsed, 2 * BOUND)


class WalkTest(HangCase):
    # Each FUSE mount serves this tree; a case names the mounts and the requests each holds.
    TREE = ["top.txt", "a/x.txt", "a/b/lost.txt", "a/b/c/deeper.txt", "d/y.txt"]
    ALL = ["/a/b/c/deeper.txt", "/a/b/lost.txt", "/a/x.txt", "/d/y.txt", "/top.txt"]
    HEALTHY_BELOW_B = ["/a/x.txt", "/d/y.txt", "/top.txt"]

    def check(self, mounts, args=(), errors=0):
        """mounts: (path, hangs, subtype, the files expected from it). The fixture's own file
        is always found; a held directory counts twice (both of its actions fail)."""
        self.file("local.txt")
        made = [(self.hang_mount(at, self.TREE, hangs, subtype), at, hangs, expected)
                for at, hangs, subtype, expected in mounts]
        result, elapsed = self.run_until_done(r"\.txt$", *args,
                                              hang_mounts=[m for m, *_ in made])
        found = ["/local.txt"] + [at + path for _, at, _, expected in made for path in expected]
        self.assertEqual(result.found_files(), sorted(found))
        self.assertEqual(result.summary(), (len(found), errors))
        if errors:
            # The summary came once the bound had passed, not before: the walk did wait.
            self.assertGreaterEqual(elapsed, BOUND)
        for mount, at, hangs, _ in made:
            if hangs and errors:
                self.assertTrue(mount.held, at)
            elif not errors:
                self.assertEqual(mount.held, [], at)
        return result

    def test_a_root_that_does_not_list(self):
        for hang in ["opendir:/", "readdir:/"]:
            with self.subTest(hang=hang):
                result = self.check([("/f", [hang], "hang", [])], errors=2)
                self.assertEqual(result.texts("ERROR")[:2], ["ProcessDirectory: ERR_NO_ACCESS /f"] * 2)
            self.tearDown_mounts()

    def test_one_directory_that_stops_answering_mid_walk(self):
        for hang in ["readdir:/a/b", "opendir:/a/b", "lookup:/a/b"]:
            with self.subTest(hang=hang):
                result = self.check([("/f", [hang], "hang", self.HEALTHY_BELOW_B)], errors=2)
                self.assertIn("ProcessDirectory: ERR_NO_ACCESS /f/a/b", result.texts("ERROR"))
            self.tearDown_mounts()

    def test_statfs_alone_costs_nothing(self):
        # The walk never asks a file system for its figures.
        self.check([("/f", ["statfs:/"], "hang", self.ALL)])

    def test_one_of_many_mounts(self):
        self.check([("/m1", [], "hang", self.ALL), ("/m2", ["readdir:/a"], "hang", ["/d/y.txt", "/top.txt"]),
                    ("/m3", [], "hang", self.ALL)], errors=2)

    def test_a_network_kind_with_and_without_the_switch(self):
        for args, expected, errors in [((), [], 0), (("-n",), self.HEALTHY_BELOW_B, 2)]:
            with self.subTest(args=args):
                self.check([("/s", ["readdir:/a/b"], "sshfs", expected)], args, errors)
            self.tearDown_mounts()

    def tearDown_mounts(self):
        """Ends the mounts of one subtest and the fixture's files, for the next."""
        self.doCleanups()
        self.setUp()


if __name__ == "__main__":
    unittest.main()
