"""Faults the walk must survive on Linux: link loops, a tree that changes under it, a huge
directory, catastrophic patterns, and exactness under any number of CPUs."""
import os
import random
import subprocess
import threading
import time
import unittest

from linux_harness import FixtureCase, FuseCase, run


class LinkTest(FixtureCase):
    def test_links_are_counted_once_and_never_entered(self):
        self.file("a/b/real.txt")
        os.symlink(".", self.path("loop"))
        os.symlink("../..", self.path("a/b/up"))
        os.symlink("pong", self.path("ping"))
        os.symlink("ping", self.path("pong"))
        os.symlink("nowhere", self.path("dangling"))
        result = run(self.fixture, "")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(),
                         ["/a/b/real.txt", "/a/b/up", "/dangling", "/loop", "/ping", "/pong"])
        self.assertEqual(result.summary(), (6, 0))


class UntypedLinkTest(FuseCase):
    def test_a_link_whose_kind_the_listing_does_not_tell_is_a_file(self):
        # The file system reports no entry types: /f/link, a link to /f/sub, is looked up without
        # being followed, so it is a file of its own name, and sub is walked once, as itself.
        mount = self.mount_fuse(self.fuse_helper("untyped_fs"), None, "untyped", "link")
        self.directory("f")
        result = run(self.fixture, r"^(link|deep\.txt)$", mounts=[("--bind", mount, "/f")])
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/f/link", "/f/sub/deep.txt"])
        self.assertEqual(result.summary(), (3, 2))  # and /f/broken fails, as ever


class ReadOnceTest(FixtureCase):
    def calls(self, *calls):
        """The tool's calls of each of calls over a walk of the fixture, counted by the launcher."""
        result = run(self.fixture, "^f", confine=dict(count=calls))
        self.assertEqual(result.status, 0, result.stderr)
        return result, result.confined["calls"]

    def test_every_directory_is_opened_once_and_read_to_its_end_once(self):
        # What the tool itself opens and reads (its probes, /proc) is the same for both trees, so
        # the difference is the listings of the 41 directories added: one open each, and two
        # reads, the one that gets its entries and the one that finds their end.
        self.file("a/b/f0")
        before, counted = self.calls("openat2", "getdents64")
        self.assertEqual(before.summary(), (1, 0))
        for i in range(20):
            self.file("more/d%d/e/f%d" % (i, i))
        after, added = self.calls("openat2", "getdents64")
        self.assertEqual(after.summary(), (21, 0))
        self.assertEqual(added["openat2"] - counted["openat2"], 41)
        self.assertEqual(added["getdents64"] - counted["getdents64"], 2 * 41)


class ChangingTreeTest(FixtureCase):
    def test_walks_end_and_never_count_more_than_ever_existed(self):
        for i in range(40):
            self.file("stable/s%d/f%d" % (i % 8, i))
        stop = threading.Event()
        created = [0]

        def churn():
            # Bounded: at most 20 s, and it stops with the walks.
            rng = random.Random(3)
            deadline = time.monotonic() + 20
            while not stop.is_set() and time.monotonic() < deadline:
                d = self.path("churn/d%d" % rng.randint(0, 9))
                try:
                    os.makedirs(d, exist_ok=True)
                    name = os.path.join(d, "f%d" % rng.randint(0, 99))
                    open(name, "w").close()
                    created[0] += 1
                    if rng.random() < 0.5:
                        os.remove(name)
                    if rng.random() < 0.1:
                        subprocess.run(["rm", "-rf", d])
                    if rng.random() < 0.05:
                        # A directory replaced by a file between listing and opening.
                        subprocess.run(["rm", "-rf", d])
                        open(d, "w").close()
                        os.remove(d)
                except OSError:
                    pass

        worker = threading.Thread(target=churn)
        worker.start()
        try:
            for _ in range(200):
                result = run(self.fixture, "^f", timeout=60)
                self.assertEqual(result.status, 0)
                processed, errors = result.summary()
                self.assertIsNotNone(errors)
                self.assertLessEqual(processed, 40 + created[0])
                self.assertGreaterEqual(processed, 40)
                found = result.found_files()
                self.assertEqual(len(found), len(set(found)))
                self.assertTrue(set("/stable/s%d/f%d" % (i % 8, i) for i in range(40)) <= set(found))
        finally:
            stop.set()
            worker.join()


class HugeDirectoryTest(FixtureCase):
    def test_two_hundred_thousand_entries_in_one_directory(self):
        base_kib = run(self.fixture, "x", confine={}).confined["peak_kib"]
        folder = self.directory("huge")
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for i in range(200000):
                os.close(os.open("entry-%06d" % i, os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        finally:
            os.close(fd)
        result = run(self.fixture, "^entry-1234", confine={})
        peak_kib = result.confined["peak_kib"]
        self.assertEqual(result.summary(), (200000, 0))
        self.assertEqual(len(result.found_files()), 100)  # entry-123400 to entry-123499
        self.assertLess(peak_kib - base_kib, 40 * 1024)


    def test_every_name_of_a_directory_larger_than_one_read_is_kept_whole(self):
        # 1,200 names of up to 255 bytes (every byte but NUL, / and the line break among them) fill
        # the listing's buffer many times over, so most are copied out of it; every tenth is a
        # folder holding a file of its name, a listing read in one piece and examined in place.
        # Each name comes out byte for byte.
        folder = self.directory("wide")
        alphabet = bytes(range(1, 256)).replace(b"/", b"").replace(b"\n", b"")
        names = []
        for i in range(1200):
            stem = b"%04d" % i + alphabet[i % 200:]
            names.append(stem[:100 + i % 156])
        expected = []
        for i, name in enumerate(names):
            path = os.path.join(folder.encode(), name)
            if i % 10 == 0:
                os.mkdir(path)
                path = os.path.join(path, name)
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY))
            expected.append(path[len(self.fixture):].decode("utf-8", "surrogateescape"))
        result = run(self.fixture, "")
        self.assertEqual(result.summary(), (1200, 0))
        self.assertEqual(result.found_files(), sorted(expected))


class PatternTest(FixtureCase):
    def test_catastrophic_backtracking_is_decided(self):
        self.file("a" * 28 + "!")
        self.file("a" * 28)
        result = run(self.fixture, "(a+)+$")
        self.assertEqual(result.status, 0)
        self.assertEqual(result.found_files(), ["/" + "a" * 28])
        self.assertEqual(result.summary(), (2, 0))


class ExactnessTest(FixtureCase):
    def test_same_answer_on_one_cpu_and_on_all(self):
        rng = random.Random(11)
        for d in range(500):
            folder = self.directory("/".join("p%d" % rng.randint(0, 4) for _ in range(rng.randint(1, 6))) + "/d%d" % d)
            for f in range(200):
                open(os.path.join(folder, "n%d%s" % (f, ".hit" if f % 50 == 0 else "")), "w").close()
        listed = subprocess.run(["find", ".", "-path", "./proc", "-prune", "-o", "-type", "f", "-print"],
                                cwd=self.fixture, capture_output=True, check=True).stdout.decode().split()
        expected = sorted(p[1:] for p in listed if p.endswith(".hit"))
        cpus = os.sched_getaffinity(0)
        for cpu_list in ["0", ",".join(str(c) for c in sorted(cpus))]:
            for _ in range(20):
                result = run(self.fixture, r"\.hit$", confine=dict(cpus=cpu_list))
                self.assertEqual(result.summary(), (len(listed), 0))
                found = [m for m in result.texts() if m.startswith("Found file '")]
                self.assertEqual(len(found), len(expected))
                self.assertEqual(result.found_files(), expected)


if __name__ == "__main__":
    unittest.main()
