"""A folder the user may not read, under Wine: Wine maps the Unix permission to access denied."""
import os
import unittest

from wine_harness import WineCase

# Root without the capabilities that bypass permission bits, so a mode-000 folder is closed to it
# as to any user (the prefix stays root's own, as Wine requires).
UNPRIVILEGED = ("setpriv", "--bounding-set", "-dac_override,-dac_read_search")


class AccessDeniedTest(WineCase):
    DRIVES = {"d": "d"}

    @classmethod
    def make_fixture(cls):
        cls.file("d/match.txt")
        cls.file("d/locked/inside.txt")
        os.chmod(cls.path("d/locked"), 0)

    def test_closed_folder_counts_twice_and_the_match_beside_it_is_found(self):
        run = self.run_exe("txt$", launcher=UNPRIVILEGED)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.summary(), (1, 2))
        self.assertEqual(run.found_files(), ["D:\\match.txt"])
        self.assertEqual([t for t in run.texts("ERROR") if "ERR_NO_ACCESS" in t],
                         ["ProcessDirectory: ERR_NO_ACCESS D:\\locked"] * 2)


if __name__ == "__main__":
    unittest.main()
