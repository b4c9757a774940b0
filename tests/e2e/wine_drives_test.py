"""Which drives the Windows exe walks, under Wine: letter order, network drives only with the
switch, drives whose root cannot be read left out without a word."""
import unittest

from wine_harness import WineCase

WARNING = ("Including network drives!\n"
           "Note: scanning network drives can produce excessive network traffic\n"
           "and overload servers. Use with caution.")


class DriveSelectionTest(WineCase):
    # C: is Wine's own, marked network by the prefix template.
    DRIVES = {
        "n": "net",        # network
        "d": "fixed",
        "m": "floppy",     # removable, walked like any local drive
        "f": None,         # a card reader without a card: the root cannot be read
        "h": "plain-file", # the root is a file, not a directory
        "g": "cdrom",
        "k": None,         # a CD-ROM drive without a disc
    }
    TYPES = {"n": "network", "m": "floppy", "g": "cdrom", "k": "cdrom"}

    @classmethod
    def make_fixture(cls):
        for folder in ["net", "fixed", "floppy", "cdrom"]:
            cls.file(folder + "/fx-" + folder + ".txt")
            cls.file(folder + "/sub/other.dat")
        cls.file("plain-file")

    def assertRootsBeforeTheWalk(self, run):
        records = [message for _, message in run.messages()]
        detected = [i for i, m in enumerate(records) if m.startswith("Detected root directory '")]
        walked = [i for i, m in enumerate(records) if m.startswith("ProcessDirectory: ")]
        self.assertTrue(detected and walked, records)
        self.assertLess(max(detected), min(walked))

    def test_local_drives_in_letter_order_without_the_switch(self):
        run = self.run_exe("^fx-")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.roots(), ["D:\\", "G:\\", "M:\\"])
        self.assertRootsBeforeTheWalk(run)
        self.assertEqual(run.summary(), (6, 0))
        self.assertEqual(run.found_files(), ["D:\\fx-fixed.txt", "G:\\fx-cdrom.txt",
                                             "M:\\fx-floppy.txt"])
        self.assertEqual(run.texts("WARN"), [])

    def test_network_drives_with_the_switch(self):
        run = self.run_exe("^fx-", "--Network")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.messages()[0], ("WARN", WARNING))
        self.assertEqual(run.roots(), ["C:\\", "D:\\", "G:\\", "M:\\", "N:\\"])
        self.assertRootsBeforeTheWalk(run)
        self.assertEqual(run.found_files(), ["D:\\fx-fixed.txt", "G:\\fx-cdrom.txt",
                                             "M:\\fx-floppy.txt", "N:\\fx-net.txt"])

    def test_unreadable_roots_give_no_line_and_no_error(self):
        run = self.run_exe("^fx-")
        for letter in ["F", "H", "K"]:
            self.assertNotIn(letter + ":\\", run.text)
        self.assertEqual(run.texts("ERROR"), ["Encountered '0' errors!"])


if __name__ == "__main__":
    unittest.main()
