"""The walk of the Windows exe under Wine, against what Python sees of the same trees: names the
usual Windows path rules would cut, paths beyond 260 characters, hidden files, large
directories, and directory links, cycles included."""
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


if __name__ == "__main__":
    unittest.main()
