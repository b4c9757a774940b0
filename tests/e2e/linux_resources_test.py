"""What the tool's own resources cannot cost: under any descriptor limit every file is found, on a
local tree and on a slow drive, and a listing without end fails instead of eating the machine."""
import os
import shutil
import tempfile
import unittest

from linux_harness import FixtureCase, FuseCase, run

SLOW_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                       "slow_fs.c")


def make_tree(root, top):
    """top folders of 4 folders of 3 files each, and a file at each level: returns the number of
    files and the names of those that end in .hit."""
    files, hits = 0, []
    for a in range(top):
        for b in range(4):
            folder = os.path.join(root, "t%d" % a, "u%d" % b)
            os.makedirs(folder)
            for c in range(3):
                name = "f%d-%d-%d.%s" % (a, b, c, "hit" if c == 0 else "miss")
                open(os.path.join(folder, name), "w").close()
                files += 1
                if c == 0:
                    hits.append("t%d/u%d/%s" % (a, b, name))
        open(os.path.join(root, "t%d" % a, "top.miss"), "w").close()
        files += 1
    return files, hits


# The most listings one drive has in flight at once (with descriptors to spare).
MOST_CALLS = 128

# Soft and hard alike, as containers and remote shells set them: the tool cannot raise it.
LIMITS = (8, 16, 64, 1024)


class DescriptorLimitTest(FixtureCase):
    def test_every_file_is_found_under_any_descriptor_limit(self):
        files, hits = make_tree(self.path(""), 250)
        expected = sorted("/" + h for h in hits)
        for limit in LIMITS:
            with self.subTest(limit=limit):
                result = run(self.fixture, r"\.hit$", confine=dict(nofile=limit))
                self.assertEqual(result.summary(), (files, 0))
                self.assertEqual(result.found_files(), expected)


    def test_an_open_refused_for_the_process_limit_is_tried_again(self):
        # Every 25th open answered "too many open files", as when the process opened more than
        # the walk counted at its start: the folder waits for a descriptor and is still walked.
        files, hits = make_tree(self.path(""), 250)
        result = run(self.fixture, r"\.hit$", confine=dict(fail={"openat2": "EMFILE/25"}))
        self.assertEqual(result.summary(), (files, 0))
        self.assertEqual(result.found_files(), sorted("/" + h for h in hits))


# openat2 fails as on kernels before 5.6: each open then goes one component at a time.
WITHOUT_OPENAT2 = {"openat2": "ENOSYS"}


class DescriptorFloorTest(FixtureCase):
    """Every file is found whenever the tool may open one descriptor beyond those it starts
    with (three where the system lacks openat2), however many it starts with; below that, what
    it cannot list is counted, never lost.
    The launcher reports how many the tool may open ("spare"): in the box the tool also holds
    its own binary, at a number that a limit below it leaves out of the count."""

    def held_at_start(self):
        return run(self.fixture, "^$", confine=dict(inherit=0)).confined["held"]

    def test_one_descriptor_beyond_those_held_at_the_start_finds_every_file(self):
        files, hits = make_tree(self.path(""), 1539)  # 20,007 files
        expected = sorted("/" + h for h in hits)
        held = self.held_at_start()
        # The binary's own descriptor lies above a limit of held, which leaves one to spare. Then
        # a parent that leaks its descriptors, under the common limit of 1,024 (the launcher's
        # own two, closed as it starts the tool, leave two at the least); and the floor where
        # each open goes one component at a time, holding the root's, the last one's and the
        # next one's.
        for spare, confine in [(1, dict(nofile=held)), (2, dict(nofile=held + 2)),
                               (3, dict(nofile=held + 3)),
                               (2, dict(nofile=1024, inherit=1024 - 2 - held)),
                               (3, dict(nofile=held + 3, fail=WITHOUT_OPENAT2))]:
            with self.subTest(spare=spare, **confine):
                result = run(self.fixture, r"\.hit$", confine=confine)
                self.assertEqual(result.confined["spare"], spare)
                self.assertEqual(result.summary(), (files, 0))
                self.assertEqual(result.found_files(), expected)

    def test_below_the_floor_every_listing_that_fails_is_counted(self):
        # Where the system lacks openat2, with one to spare the mount table is read and the root
        # listed, but no folder below it opened: each counts twice, and the run still ends.
        # With none the run cannot begin, and says so.
        make_tree(self.path(""), 3)
        held = self.held_at_start()
        result = run(self.fixture, "", confine=dict(nofile=held, fail=WITHOUT_OPENAT2))
        self.assertEqual(result.confined["spare"], 1)
        found = result.found_files()
        self.assertEqual(result.summary()[0], len(found))
        listed = {os.path.dirname(path) for path in found} | {"/"}
        folders = {"/" + os.path.relpath(folder, self.fixture)
                   for folder, _, _ in os.walk(self.fixture) if folder != self.fixture}
        failed = {f for f in folders - listed - {"/proc"} if os.path.dirname(f) in listed}
        self.assertTrue(failed)
        self.assertEqual(result.summary()[1], 2 * len(failed))
        result = run(self.fixture, "", confine=dict(nofile=held - 1))
        self.assertEqual(result.confined["spare"], 0)
        self.assertEqual(result.summary(), (None, None))
        self.assertIn("cannot open /proc/self/mountinfo", result.texts("ERROR")[0])


class SlowDriveDescriptorTest(FuseCase):
    def setUp(self):
        super().setUp()
        source = tempfile.mkdtemp(prefix="trovik-slow-")
        self.addCleanup(shutil.rmtree, source)
        self.files, self.hits = make_tree(source, 60)
        # 2 ms a request: the pool grows to many threads that each hold a listing in flight.
        self.mount = self.mount_fuse(self.fuse_helper(SLOW_FS), "--delay-us", "2000", source,
                                     None)

    def test_every_file_of_a_slow_drive_is_found_under_any_descriptor_limit(self):
        self.directory("s")
        expected = sorted("/s/" + h for h in self.hits)
        for limit in LIMITS:
            with self.subTest(limit=limit):
                result = run(self.fixture, r"\.hit$", confine=dict(nofile=limit),
                             mounts=[("--bind", self.mount, "/s")])
                self.assertEqual(result.summary(), (self.files, 0))
                self.assertEqual(result.found_files(), expected)


class SlowDriveThreadsTest(FuseCase):
    def test_a_slow_drive_holds_a_thread_for_each_call_in_flight_and_no_more(self):
        # 2 ms a request and 500 folders: the drive has as many listings in flight as it may
        # (128), each a call on an I/O thread. No other thread waits on one, so the tool's threads
        # are those calls and about one per processor (the pool's), not a waiting one for each.
        source = tempfile.mkdtemp(prefix="trovik-slow-")
        self.addCleanup(shutil.rmtree, source)
        files, hits = make_tree(source, 100)
        stats = os.path.join(tempfile.mkdtemp(prefix="trovik-stats-"), "peak")
        self.addCleanup(shutil.rmtree, os.path.dirname(stats))
        mount = self.mount_fuse(self.fuse_helper(SLOW_FS), "--delay-us", "2000", "--stats", stats,
                                source, None)
        self.directory("s")
        result = run(self.fixture, r"\.hit$", confine=dict(peak_threads=True),
                     mounts=[("--bind", mount, "/s")])
        self.assertEqual(result.summary(), (files, 0))
        self.assertEqual(result.found_files(), sorted("/s/" + h for h in hits))
        with open(stats) as f:
            in_flight = int(f.read().split()[1])
        self.assertGreaterEqual(in_flight, 16)  # the drive was kept busy
        self.assertLessEqual(result.confined["peak_threads"], MOST_CALLS + os.cpu_count() + 8)


class EndlessListingTest(FuseCase):
    def setUp(self):
        super().setUp()
        self.served = os.path.join(tempfile.mkdtemp(prefix="trovik-served-"), "served")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.served))
        self.mount = self.mount_fuse(self.fuse_helper("endless_fs"), None, self.served)

    def test_a_listing_without_end_fails_and_the_rest_is_walked(self):
        # /f/endless lists for ever; it fails once it passes the most a listing holds (2^24
        # entries: what the system had read ahead of the tool at most beyond that), counted
        # twice and named, and the walk ends with the rest of the drive.
        self.directory("f")
        self.file("top.txt")
        result = run(self.fixture, r"\.txt$", mounts=[("--bind", self.mount, "/f")], timeout=60)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/f/ok.txt", "/top.txt"])
        self.assertEqual(result.summary(), (2, 2))
        failed = {t for t in result.texts("ERROR") if t.startswith("ProcessDirectory:")}
        self.assertLessEqual(failed, {"ProcessDirectory: ERR_NO_ACCESS /f/endless"})
        with open(self.served) as f:
            served = int(f.read())
        self.assertGreaterEqual(served, 1 << 24)
        self.assertLess(served, (1 << 24) + (1 << 20))


if __name__ == "__main__":
    unittest.main()
