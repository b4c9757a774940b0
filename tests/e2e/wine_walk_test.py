"""The walk of the Windows exe under Wine, against what Python sees of the same trees: names the
usual Windows path rules would cut, paths beyond 260 characters, hidden files, large
directories, folders named like DOS devices, and directory links, cycles included."""
import os
import re
import unittest

from wine_harness import WineCase, windows_path


class WalkLikeOsWalkTest(WineCase):
    DRIVES = {"d": "tree"}

    @classmethod
    def make_fixture(cls):
        for relative in [
            "readme.txt", "README.md", "Case.txt", "case.txt", "with space.txt",
            "caf\u00e9 \u00fcber.txt", "archive.tar.gz", "no-extension",
            ".hidden.txt", ".config/settings.txt", "docs/.keep",
            "name ending in a period.", "name ending in a space ",
            "dir ending in a period./inside.txt", "dir ending in a space /inside.txt",
            "dir ending in a period./below/inside.txt", "dir ending in a space /below/inside.txt",
            "a/b/c/d/e/deep.txt", "a/b/sibling.txt",
        ]:
            cls.file("tree/" + relative)
        # Names as long as a name may be (255 characters), whole.
        for i in range(20):
            cls.file("tree/long-names/%02d-" % i + "x" * 248 + ".txt")
        # More names than one 4096-byte read of the listing holds.
        for i in range(300):
            cls.file("tree/big/entry-with-a-name-of-some-length-%04d.txt" % i)
        # Windows full paths of 260 characters and more, files at every level past the limit.
        deep = "tree/long"
        while len(windows_path("d", deep[len("tree/"):])) < 1000:
            deep += "/" + "segment-of-forty-characters-".ljust(40, "x")
            cls.file(deep + "/level.txt")
        os.makedirs(cls.path("tree/empty/also-empty"))

    @classmethod
    def expected(cls, pattern):
        """(file count, full paths of the matches) as os.walk sees the tree."""
        top = cls.path("tree")
        count, matches = 0, []
        for folder, _, files in os.walk(top):
            for name in files:
                count += 1
                if re.search(pattern, name):
                    relative = os.path.relpath(os.path.join(folder, name), top)
                    matches.append(windows_path("d", relative))
        return count, sorted(matches)

    def assertWalkMatches(self, pattern):
        count, matches = self.expected(pattern)
        run = self.run_exe(pattern)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.summary(), (count, 0))
        self.assertEqual(run.found_files(), matches)
        return matches

    def test_every_file_counted_and_every_match_found(self):
        matches = self.assertWalkMatches(r"\.txt$")
        self.assertGreater(len(matches), 300)
        self.assertTrue(any(len(path) >= 260 for path in matches))

    def test_names_are_listed_as_stored(self):
        matches = self.assertWalkMatches("(period|space) ?\\.?$|^[Cc]ase|\u00fcber|inside")
        self.assertIn("D:\\name ending in a period.", matches)
        self.assertIn("D:\\name ending in a space ", matches)
        self.assertIn("D:\\dir ending in a period.\\inside.txt", matches)
        self.assertIn("D:\\dir ending in a space \\inside.txt", matches)
        # Below such a folder too: the period or space is kept in every component of the path.
        self.assertIn("D:\\dir ending in a period.\\below\\inside.txt", matches)
        self.assertIn("D:\\dir ending in a space \\below\\inside.txt", matches)

    def test_hidden_files_are_counted_and_matched(self):
        # Wine shows names that begin with a period as hidden, folders as well as files.
        self.assertEqual(self.assertWalkMatches(r"^\.|^settings"), [
            "D:\\.config\\settings.txt", "D:\\.hidden.txt", "D:\\docs\\.keep"])


class DirectoryLinksTest(WineCase):
    """Wine follows Linux symbolic links to folders and shows them as reparse points."""

    DRIVES = {"e": "cycles", "f": "aliases"}

    @classmethod
    def make_fixture(cls):
        for relative in ["a/file-a.txt", "a/b/file-b.txt", "c/file-c.txt"]:
            cls.file("cycles/" + relative)
        os.symlink("../..", cls.path("cycles/a/b/back"))  # to the drive's root
        os.symlink(".", cls.path("cycles/a/self"))        # to its own folder
        os.symlink("../c", cls.path("cycles/c/again"))    # to its own folder by another path
        os.symlink("a/file-a.txt", cls.path("cycles/file-link.txt"))  # a file: matched by name
        cls.file("aliases/target/t.txt")
        os.symlink("target", cls.path("aliases/alias"))

    def test_cycles_end_at_their_first_repeat(self):
        run = self.run_exe(r"\.txt$")
        self.assertEqual(run.status, 0)
        # Each of the three links back to an ancestor fails both of its listings.
        self.assertEqual(run.summary(), (6, 6))
        self.assertEqual(run.found_files(), [
            "E:\\a\\b\\file-b.txt", "E:\\a\\file-a.txt", "E:\\c\\file-c.txt",
            "E:\\file-link.txt", "F:\\alias\\t.txt", "F:\\target\\t.txt"])



class DeviceNamedFoldersTest(WineCase):
    """Folders whose names the usual path rules turn into devices (in any letter case, with an
    extension too) are walked like any other. The class runs where the machine's ports are
    /dev/null, so a walk that opens COM1 or LPT9 as a device reaches no real port."""

    DRIVES = {"d": "devices"}
    PRIVATE_MOUNTS = True
    NAMES = ["NUL", "AUX", "COM1", "LPT9", "CONIN$", "nul.d", "Con.Txt", "prn", "com9.log",
             "Lpt1", "CONOUT$", "aux.c"]

    @classmethod
    def make_fixture(cls):
        for name in cls.NAMES:
            cls.file("devices/%s/inside.txt" % name)
            cls.file("devices/%s/below/deeper.txt" % name)

    def test_every_file_below_them_is_found(self):
        run = self.run_exe(r"\.txt$")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.summary(), (2 * len(self.NAMES), 0))
        self.assertEqual(run.found_files(), sorted(
            path for name in self.NAMES
            for path in ("D:\\%s\\inside.txt" % name, "D:\\%s\\below\\deeper.txt" % name)))


class LinksAcrossFileSystemsTest(WineCase):
    """Wine gives volume serial 0 to a Linux file system that is no drive's own, and inode
    numbers as file ids; fresh tmpfs mounts number their inodes alike. A link from one such file
    system to the root of another is no cycle; a link to its own folder on one is."""

    DRIVES = {"d": "d", "e": "e"}
    PRIVATE_MOUNTS = True

    @classmethod
    def make_fixture(cls):
        cls.mount_tmpfs("d")
        cls.file("d/a.txt")
        cls.mount_tmpfs("d/mnt")  # root inode 1, like the one below
        cls.file("d/mnt/m.txt")
        elsewhere = cls.mount_tmpfs("elsewhere")  # on no drive
        cls.file("elsewhere/b.txt")
        os.symlink(elsewhere, cls.path("d/mnt/other"))
        cls.mount_tmpfs("e")
        cls.mount_tmpfs("e/mnt")
        cls.file("e/mnt/f.txt")
        os.symlink(".", cls.path("e/mnt/self"))

    def test_equal_ids_on_different_file_systems_are_no_cycle(self):
        run = self.run_exe(r"\.txt$")
        self.assertEqual(run.status, 0)
        # E:\mnt\self fails both of its listings (its lines may fall to the limiter).
        self.assertEqual(run.summary(), (4, 2))
        self.assertEqual(run.found_files(), [
            "D:\\a.txt", "D:\\mnt\\m.txt", "D:\\mnt\\other\\b.txt", "E:\\mnt\\f.txt"])


if __name__ == "__main__":
    unittest.main()
