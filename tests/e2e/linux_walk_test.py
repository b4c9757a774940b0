"""The walk of the Linux binary on fixture drives: roots, counts, matches, failures."""
import os
import random
import subprocess
import unittest

from linux_harness import FixtureCase, run

# openat2 fails as on kernels before 5.6, so the component-by-component open is the one under
# test; likewise statx, as before 4.11: mounts are then told apart by device.
WITHOUT_OPENAT2 = {"openat2": "ENOSYS"}
WITHOUT_OPENAT2_OR_MOUNT_IDS = {"openat2": "ENOSYS", "statx": "ENOSYS"}


class WalkTest(FixtureCase):
    TIME_LIMIT = 480  # the 5,000-level chain under a memory limit may take its run's 300 s

    def test_matches_and_count_equal_what_find_reports(self):
        rng = random.Random(7)
        words = ["alpha", "beta", "Gamma", "report", "notes", "x", "été", "archive"]
        for i in range(400):
            depth = rng.randint(0, 5)
            folders = [rng.choice(words) + str(rng.randint(0, 3)) for _ in range(depth)]
            name = rng.choice(words) + str(i) + rng.choice([".txt", ".log", ".tar.gz", "", ".TXT"])
            self.file(os.path.join(*folders, name))
        for i in range(20):
            self.directory(os.path.join("empty", str(i)))
        os.symlink("alpha1", self.path("link-to-dir.txt"))
        result = run(self.fixture, r"\.txt$")
        self.assertEqual(result.status, 0)

        listed = subprocess.run(["find", ".", "-path", "./proc", "-prune", "-o", "!", "-type", "d", "-print"],
                                cwd=self.fixture, capture_output=True, check=True).stdout.decode()
        every = [line[1:] for line in listed.splitlines()]
        expected = sorted(p for p in every if p.endswith(".txt"))
        self.assertEqual(result.summary(), (len(every), 0))
        self.assertEqual(result.found_files(), expected)
        self.assertIn("/link-to-dir.txt", expected)  # a link is a file, matched by its own name

    def test_hidden_files_and_archive_names(self):
        self.file(".hidden")
        self.file(".config/settings")
        self.file("archive.tar.gz")
        result = run(self.fixture, r"^archive\.tar\.gz$|^\.hidden$|^settings$")
        self.assertEqual(result.found_files(), ["/.config/settings", "/.hidden", "/archive.tar.gz"])
        self.assertEqual(result.summary(), (3, 0))

    def test_directories_are_never_matched(self):
        self.directory("match-me")
        self.file("match-me/inner")
        result = run(self.fixture, "match-me")
        self.assertEqual(result.found_files(), [])
        self.assertEqual(result.summary(), (1, 0))

    def test_unreadable_directory_counts_twice_and_hides_its_tree(self):
        self.file("match.txt")
        self.file("locked/inside.txt")
        os.chmod(self.path("locked"), 0)
        result = run(self.fixture, "txt", unprivileged=True)
        self.assertEqual(result.summary(), (1, 2))
        self.assertEqual(result.found_files(), ["/match.txt"])
        self.assertEqual(result.texts("ERROR")[:2], ["ProcessDirectory: ERR_NO_ACCESS /locked"] * 2)

    def test_readable_but_unsearchable_directory_still_lists_its_names(self):
        # Names and types come from the listing alone; nothing inside is opened or looked up.
        self.file("half/inner.txt")
        os.chmod(self.path("half"), 0o444)
        result = run(self.fixture, "txt", unprivileged=True)
        processed, errors = result.summary()
        self.assertEqual(result.status, 0)
        self.assertEqual(errors, 0)
        self.assertEqual(processed, 1)

    def test_roots_in_order_before_the_walk_and_mounts_walked_once(self):
        self.file("on-root.txt")
        self.directory("mnt/b")
        self.directory("mnt/a")
        self.directory("r")
        result = run(self.fixture, "txt", mounts=[
            ("--tmpfs", "/r"), ("--dir", "/r/deep"), ("--tmpfs", "/mnt/b"), ("--tmpfs", "/mnt/a")])
        texts = result.texts()
        roots = [t for t in texts if t.startswith("Detected root directory '")]
        self.assertEqual(roots, ["Detected root directory '/'", "Detected root directory '/mnt/a'",
                                 "Detected root directory '/mnt/b'", "Detected root directory '/r'"])
        first_walk_line = next(i for i, t in enumerate(texts) if t.startswith("ProcessDirectory: "))
        self.assertLess(texts.index(roots[-1]), first_walk_line)
        # Each mount is walked as its own root, never again through its parent; /proc never.
        visited = [t[len("ProcessDirectory: "):] for t in texts if t.startswith("ProcessDirectory: ")]
        self.assertEqual(sorted(visited), sorted(set(visited)))
        self.assertNotIn("/proc", visited)
        self.assertEqual(result.found_files(), ["/on-root.txt"])
        self.assertEqual(result.summary(), (1, 0))

    def test_bound_drive_files_found_under_each_mount(self):
        # No tree is walked twice: a bind of a folder that the walk of / reaches is left to it;
        # where that folder is hidden under another mount, the bind is the only way in.
        other = self.directory("src-drive")
        with open(os.path.join(other, "report.txt"), "w") as f:
            f.write("x")
        self.directory("mnt/d")
        self.directory("mnt/e")
        cases = [
            ([("--bind", other, "/mnt/d")], ["/src-drive/report.txt"], ["/"]),
            ([("--bind", other, "/mnt/d"), ("--bind", other, "/mnt/e"), ("--tmpfs", "/src-drive")],
             ["/mnt/d/report.txt"], ["/", "/mnt/d", "/src-drive"]),
        ]
        for mounts, found, roots in cases:
            result = run(self.fixture, "^report", mounts=mounts)
            self.assertEqual(result.found_files(), found, mounts)
            self.assertEqual([t for t in result.texts() if t.startswith("Detected root directory")],
                             ["Detected root directory '%s'" % r for r in roots], mounts)

    def test_drive_whose_root_cannot_be_read_is_one_failed_listing(self):
        self.directory("locked/mnt")
        self.file("match.txt")
        os.chmod(self.path("locked"), 0)
        result = run(self.fixture, "txt", unprivileged=True, mounts=[("--tmpfs", "/locked/mnt")])
        roots = [t for t in result.texts() if t.startswith("Detected root directory")]
        self.assertEqual(roots, ["Detected root directory '/'"])
        # /locked itself twice, and the mount in it, whose root cannot be reached, once.
        self.assertEqual(result.summary(), (1, 3))
        self.assertIn("ProcessDirectory: ERR_NO_ACCESS /locked/mnt", result.texts("ERROR"))

    def test_names_that_are_not_utf8_are_matched_and_printed_as_they_are(self):
        name = b"caf\xe9-\xff.txt"
        with open(os.path.join(self.fixture.encode(), name), "wb") as f:
            f.write(b"x")
        result = run(self.fixture, r"\.txt$")
        self.assertIn(b"Found file '/" + name + b"'\n", result.raw)
        self.assertEqual(result.summary(), (1, 0))

    def test_control_characters_reach_a_file_unchanged(self):
        name = "bell\x07-esc\x1b[31m.txt"
        self.file(name)
        result = run(self.fixture, "bell")
        self.assertIn(("Found file '/" + name + "'\n").encode(), result.raw)

    def test_chain_deeper_than_a_path_may_be_long_with_few_descriptors(self):
        # 3,000 levels make paths of 6,000 bytes and more, beyond what one open takes; with at most
        # 64 descriptors the walk cannot keep one open per level either, and with 256 its budget
        # is spent a tenth of the way down, so deeper levels take over their ancestors' slots.
        self.chain(3000, "d", "leaf.txt")
        for limit in (64, 256):
            for fail in ({}, WITHOUT_OPENAT2, WITHOUT_OPENAT2_OR_MOUNT_IDS):
                result = run(self.fixture, r"^leaf\.txt$", confine=dict(nofile=limit, fail=fail))
                self.assertEqual(result.status, 0)
                self.assertEqual(result.summary(), (3000, 0), (limit, fail))
                found = result.found_files()
                self.assertEqual(len(found), 3000)
                self.assertEqual(max(len(path) for path in found), 2 * 3000 + len("/leaf.txt"))

    def test_memory_grows_with_the_depth_not_its_square(self):
        # 5,000 levels of 255-byte names and one file at the bottom, 1.28 MB from the root.
        # Keeping every level's full path would take 3 GB; under a 1 GiB address space the file
        # must still be found.
        fd = os.open(self.fixture, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(5000):
            os.mkdir("d" * 255, dir_fd=fd)
            child = os.open("d" * 255, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
        os.close(os.open("leaf.txt", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        os.close(fd)
        result = run(self.fixture, r"^leaf\.txt$", confine=dict(address_space_kib=1048576),
                     timeout=300)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.summary(), (1, 0))
        self.assertEqual(result.found_files(), [("/" + "d" * 255) * 5000 + "/leaf.txt"])

    def test_system_folders_are_opened_once_and_read_through_their_descriptors(self):
        # A root on a slow drive answers a lookup for each path resolved from it: /proc and /sys
        # are opened once each and read relative to that, so the root itself (its check and its
        # listing) is all else the tool opens or stats by an absolute path. With /sys there, its
        # device flags are read; without openat2, the root opens another way.
        self.file("a/b/leaf.txt")
        sysfs = (("--ro-bind", "/sys/dev", "/sys/dev"), ("--ro-bind", "/sys/devices", "/sys/devices"))
        for mounts, fail in (((), {}), (sysfs, {}), ((), WITHOUT_OPENAT2)):
            with self.subTest(mounts=mounts, fail=fail):
                result = run(self.fixture, r"^leaf\.txt$", mounts=mounts,
                             confine=dict(record_paths=True, fail=fail))
                self.assertEqual(result.status, 0, result.stderr)
                self.assertEqual(result.found_files(), ["/a/b/leaf.txt"])
                paths = [path for _, path in result.confined["paths"]]
                self.assertIn("/", paths)
                self.assertEqual(sorted(path for path in paths if path != "/"), ["/proc", "/sys"])

    def test_deep_chain_and_long_paths(self):
        # Deeper than one path may be long: every level below the limit is still walked.
        path = self.fixture
        for _ in range(100):
            path = os.path.join(path, "d" * 30)
            os.mkdir(path)
        open(os.path.join(path, "leaf.txt"), "w").close()
        result = run(self.fixture, r"^leaf\.txt$")
        self.assertEqual(result.status, 0)
        self.assertEqual(len(result.found_files()), 1)
        self.assertEqual(result.summary(), (1, 0))


if __name__ == "__main__":
    unittest.main()
