"""cmake/Version.cmake on scratch git repositories: the plain number outside git and on a clean
tag, the commit between releases, the dirty mark, valid Debian versions, and a new configure
after a commit so the version cannot go stale."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from helpers import ROOT, expected_versions

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(Scratch VERSION 4.5.6 LANGUAGES NONE)
include("{version_cmake}")
message(STATUS "versions=[${{TROVIK_VERSION}}][${{TROVIK_DEB_VERSION}}][${{TROVIK_VERSION_IS_RELEASE}}]")
"""


class VersionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="trovik-version-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.src = self.tmp / "src"
        self.build = self.tmp / "build"
        self.src.mkdir()
        (self.src / "CMakeLists.txt").write_text(
            PROJECT.format(version_cmake=(ROOT / "cmake" / "Version.cmake").as_posix()))
        (self.src / ".gitignore").write_text("/notes\n")
        self.env = dict(os.environ, GIT_CEILING_DIRECTORIES=str(self.tmp), GIT_CONFIG_GLOBAL="/dev/null",
                        GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t",
                        GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t")

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.src, env=self.env, check=True, capture_output=True)

    def commit(self, text):
        (self.src / "file.txt").write_text(text)
        self.git("add", "-A")
        self.git("commit", "-q", "-m", text)

    def parse(self, output):
        found = re.findall(r"versions=\[(.*?)\]\[(.*?)\]\[(.*?)\]", output)
        self.assertTrue(found, output)
        return found[-1]

    def configure(self):
        r = subprocess.run(["cmake", "-G", "Ninja", "-S", self.src, "-B", self.build], env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return self.parse(r.stdout)

    def assertVersions(self, got, version, deb, release):
        self.assertEqual(got, (version, deb, "TRUE" if release else "FALSE"))
        # The independent reading of the same checkout agrees.
        self.assertEqual(expected_versions(cwd=self.src, base="4.5.6"), (version, deb))
        subprocess.run(["dpkg", "--validate-version", deb], check=True)

    def short_head(self):
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=self.src, env=self.env,
                              check=True, capture_output=True, text=True).stdout.strip()

    def test_outside_git_is_the_plain_number(self):
        self.assertVersions(self.configure(), "4.5.6", "4.5.6", True)

    def test_untagged_commit_and_dirty_tree(self):
        self.git("init", "-q")
        self.commit("one")
        h = self.short_head()
        self.assertVersions(self.configure(), f"4.5.6+g{h}", f"4.5.6+git{h}", False)
        (self.src / "file.txt").write_text("edited")
        self.assertVersions(self.configure(), f"4.5.6+g{h}.dirty", f"4.5.6+git{h}.dirty", False)
        # Untracked, ignored files do not make a tree dirty.
        (self.src / "file.txt").write_text("one")
        (self.src / "notes").write_text("x")
        self.assertVersions(self.configure(), f"4.5.6+g{h}", f"4.5.6+git{h}", False)

    def test_tag_release_and_commits_after_it(self):
        self.git("init", "-q")
        self.commit("one")
        self.git("tag", "v4.5.6")
        self.assertVersions(self.configure(), "4.5.6", "4.5.6", True)
        (self.src / "file.txt").write_text("edited")
        self.assertVersions(self.configure(), "4.5.6+dirty", "4.5.6+dirty", False)
        self.commit("two")
        h = self.short_head()
        self.assertVersions(self.configure(), f"4.5.6+g{h}", f"4.5.6+git{h}", False)
        self.git("tag", "-a", "-m", "annotated", "4.5.6")
        self.assertVersions(self.configure(), "4.5.6", "4.5.6", True)

    def test_a_tag_that_disagrees_with_the_number_is_reported(self):
        self.git("init", "-q")
        self.commit("one")
        self.git("tag", "v9.9.9")
        r = subprocess.run(["cmake", "-G", "Ninja", "-S", self.src, "-B", self.build], env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(self.parse(r.stdout), ("4.5.6", "4.5.6", "TRUE"))
        self.assertIn("v9.9.9", r.stderr)

    def test_a_commit_makes_the_build_configure_again(self):
        self.git("init", "-q")
        self.commit("one")
        self.configure()
        self.commit("two")
        h = self.short_head()
        r = subprocess.run(["cmake", "--build", self.build], env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.parse(r.stdout), (f"4.5.6+g{h}", f"4.5.6+git{h}", "FALSE"))


if __name__ == "__main__":
    unittest.main()
