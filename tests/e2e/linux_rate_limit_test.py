"""The live log while the walk runs: a burst of 10 lines, then about 10 a second."""
import os
import shutil
import tempfile
import unittest

from linux_harness import FixtureCase, FuseCase, run, seconds

SLOW_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "slow_fs.c")


class RateLimitTest(FixtureCase):
    def test_walk_lines_stay_within_the_allowance_and_no_match_is_lost(self):
        expected = []
        for i in range(3000):
            path = "d%d/e%d/f%d.%s" % (i % 13, i % 5, i, "txt" if i % 3 == 0 else "log")
            self.file(path)
            if path.endswith(".txt"):
                expected.append("/" + path)
        result = run(self.fixture, r"\.txt$")
        self.assertEqual(result.status, 0)
        start = next(i for i, l in enumerate(result.lines) if "Detected root directory '" in l)
        end = next(i for i, l in enumerate(result.lines) if "] Processed '" in l)
        walk = result.lines[start:end]
        elapsed = seconds(result.lines[end]) - seconds(result.lines[start])
        self.assertLessEqual(len(walk), 10 + int(elapsed / 0.1) + 1)
        self.assertEqual(result.summary(), (3000, 0))
        self.assertEqual(result.found_files(), sorted(expected))
        found = [l for l in result.lines[end:] if "] Found file '" in l]
        self.assertEqual(len(found), len(expected))  # each match listed exactly once

    def test_roots_beyond_the_tenth_may_lose_their_line_but_are_walked(self):
        content = self.file("content")
        mounts, expected = [], ["/content", "/top.txt"]
        for i in range(14):
            self.directory("r%02d" % i)
            # A tmpfs drive holding one file (a file bound into it).
            mounts += [("--tmpfs", "/r%02d" % i), ("--ro-bind", content, "/r%02d/inside.txt" % i)]
            expected.append("/r%02d/inside.txt" % i)
        self.file("top.txt")
        result = run(self.fixture, r"\.txt$|^content$", mounts=mounts)
        detected = [m for m in result.texts() if m.startswith("Detected root directory")]
        self.assertGreaterEqual(len(detected), 10)
        self.assertLess(len(detected), 15)  # fifteen drives, ten tokens and the odd tick
        self.assertEqual(result.found_files(), sorted(expected))
        self.assertEqual(result.summary(), (16, 0))

    def test_summary_is_never_limited(self):
        for i in range(50):
            self.file("m%02d.txt" % i)
        result = run(self.fixture, r"\.txt$")
        found = [m for m in result.texts() if m.startswith("Found file '")]
        self.assertEqual(len(found), 50)
        self.assertEqual(result.texts()[-1], "Done!")


class RefillRateTest(FuseCase):
    DEPTH = 40

    def test_about_ten_lines_a_second_while_a_long_walk_asks_for_more(self):
        # A chain of folders on a drive that waits 10 ms before each request: each level is
        # listed only after the one above, so the walk lasts seconds whatever the machine, and
        # each level's 20 files ask for a line every few tens of milliseconds.
        source = tempfile.mkdtemp(prefix="trovik-chain-")
        self.addCleanup(shutil.rmtree, source)
        folder = source
        for level in range(self.DEPTH):
            folder = os.path.join(folder, "c")
            os.mkdir(folder)
            for i in range(20):
                open(os.path.join(folder, "f%02d.txt" % i), "w").close()
        mount = self.mount_fuse(self.fuse_helper(SLOW_FS), "--delay-us", "10000", source, None)
        self.directory("s")
        result = run(self.fixture, r"\.txt$", mounts=[("--bind", mount, "/s")], timeout=300)
        self.assertEqual(result.summary(), (20 * self.DEPTH, 0))
        start = next(i for i, l in enumerate(result.lines) if "Detected root directory '" in l)
        end = next(i for i, l in enumerate(result.lines) if "] Processed '" in l)
        live = len(result.lines[start:end])
        periods = (seconds(result.lines[end]) - seconds(result.lines[start])) / 0.1
        self.assertGreater(periods, 10)  # several refill periods, or the bounds show nothing
        # The burst, one line a tick and a tick of slack; a tick may come late or be missed on
        # a loaded machine, never early.
        self.assertLessEqual(live, 10 + int(periods) + 2)
        self.assertGreaterEqual(live, 10 + int(periods / 2))


if __name__ == "__main__":
    unittest.main()
