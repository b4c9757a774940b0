"""When the system refuses threads the walk goes on: the calling thread does the work alone.

A process limit is enforced for an unprivileged user only (root is exempt), so the tool runs as a
user of its own, whose only process it is: a limit of 1 leaves it no thread at all. The limits are
those under which a thread start used to end the run with "trovik: fatal: cannot start a thread" and
status 134.
"""
import os
import unittest

from linux_harness import FixtureCase, lone_user, run


class ThreadStartFailureTest(FixtureCase):
    def make_tree(self):
        """Three levels of folders; every third file matches."""
        expected = []
        for i in range(120):
            path = "a%d/b%d/c%d/f%d.%s" % (i % 4, i % 3, i % 5, i, "txt" if i % 3 == 0 else "log")
            self.file(path)
            if path.endswith(".txt"):
                expected.append("/" + path)
        return sorted(expected)

    def assert_complete(self, result, expected):
        self.assertEqual(result.status, 0, result.stderr)
        self.assertNotIn("fatal", result.stderr)
        self.assertEqual(result.summary(), (120, 0))
        self.assertEqual(result.found_files(), expected)
        self.assertEqual(result.texts()[-1], "Done!")

    def test_process_limit_leaves_the_walk_complete(self):
        expected = self.make_tree()
        for limit in (1, 2, 3, 7, 15):
            with self.subTest(nproc=limit):
                result = run(self.fixture, r"\.txt$", confine=dict(user=lone_user(), nproc=limit))
                self.assert_complete(result, expected)

    def test_address_space_limit_leaves_the_walk_complete(self):
        expected = self.make_tree()
        for kib in (24000, 64000, 256000, 510000):
            with self.subTest(kib=kib):
                result = run(self.fixture, r"\.txt$", confine=dict(address_space_kib=kib))
                self.assert_complete(result, expected)

    def test_every_thread_creation_failing_leaves_the_walk_complete(self):
        # glibc starts threads with clone3, and falls back to clone only where it is missing.
        expected = self.make_tree()
        result = run(self.fixture, r"\.txt$", confine=dict(fail={"clone3": "EAGAIN"}))
        self.assert_complete(result, expected)
        self.assertEqual(result.confined["failed"]["clone3"], result.confined["calls"]["clone3"])

    def test_spent_stack_with_no_thread_fails_one_directory_and_the_walk_goes_on(self):
        # 1 MiB of main stack holds some hundreds of nested levels; with no thread to hand the
        # rest to, the directory where the stack runs out fails, and everything above it is still
        # examined. Each level has a second, empty folder, so that the walk nests: a chain of one
        # folder a level is walked in one frame and never runs out.
        depth = 3000
        self.chain(depth, "d", "f.txt")
        fd = os.open(self.fixture, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(depth):
            os.mkdir("e", dir_fd=fd)
            child = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        os.close(fd)
        result = run(self.fixture, r"^f\.txt$",
                     confine=dict(user=lone_user(), nproc=1, stack_bytes=1024 * 1024))
        self.assertEqual(result.status, 0, result.stderr)
        self.assertEqual(result.texts()[-1], "Done!")
        processed, errors = result.summary()
        self.assertIn(errors, (1, 2))  # the invoke fails, or its files' loop and the next level
        levels = sorted(path.count("/") for path in result.found_files())
        self.assertEqual(levels, list(range(2, processed + 2)))  # the top levels, each once
        self.assertGreater(processed, 100)
        self.assertLess(processed, depth)


if __name__ == "__main__":
    unittest.main()
