"""Two builds of the checkout's commit, in two clones at different paths and one after the other,
give byte-identical packages and executables (stripped and unstripped), and no build path is left
in them. Uncommitted edits are not in the clones: this checks the commit."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from helpers import ROOT

PCRE2 = ROOT / "third_party" / "pcre2-src"
EXECUTABLES = ("build/linux/trovik", "build/windows/Trovik.exe")


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@unittest.skipUnless(PCRE2.is_dir(), "needs the PCRE2 source (scripts/setup.sh)")
class ReproducibleTest(unittest.TestCase):
    def build(self, parent):
        src = Path(parent, "src")
        subprocess.run(["git", "clone", "-q", "--no-hardlinks", ROOT, src], check=True)
        (src / "third_party").mkdir()
        shutil.copytree(PCRE2, src / "third_party" / "pcre2-src", symlinks=True)
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        r = subprocess.run(["bash", "scripts/package.sh"], cwd=src, env=env, capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        out = src / "build" / "packages"
        files = {p.name: digest(p) for p in out.iterdir()}
        files.update({name: digest(src / name) for name in EXECUTABLES})
        return src, files

    def test_two_builds_are_identical(self):
        with tempfile.TemporaryDirectory(prefix="trovik-repro-") as tmp:
            first, a = self.build(Path(tmp, "one"))
            second, b = self.build(Path(tmp, "a-longer-second-folder", "deeper"))
            self.assertEqual(sorted(a), sorted(b))
            for suffix in (".deb", ".ddeb", ".tar.gz", ".zip", "SHA256SUMS", "trovik", ".exe"):
                self.assertTrue(any(n.endswith(suffix) for n in a), f"no {suffix} built: {sorted(a)}")
            self.assertEqual({n: h for n, h in a.items() if b[n] != h}, {}, "these differ")
            for name in EXECUTABLES:
                data = (second / name).read_bytes()
                for path in (str(first), str(second), tmp):
                    self.assertNotIn(path.encode(), data, f"{name} holds the build path {path}")


if __name__ == "__main__":
    unittest.main()
