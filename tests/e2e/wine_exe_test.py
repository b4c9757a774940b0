"""The Windows exe stands alone: it imports only DLLs that every Windows system has."""
import os
import re
import subprocess
import unittest

from system_dlls import is_system_dll

EXE = os.environ.get("TROVIK_EXE", "")


def imported_dlls(exe):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True,
                          text=True, check=True).stdout
    return [name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)$", dump, re.M)]


class ImportsTest(unittest.TestCase):
    def setUp(self):
        if not EXE:
            self.skipTest("TROVIK_EXE is not set")

    def test_only_system_dlls_are_imported(self):
        dlls = imported_dlls(EXE)
        self.assertIn("kernel32.dll", dlls)
        for dll in dlls:
            with self.subTest(dll=dll):
                self.assertTrue(is_system_dll(dll), dll)
                self.assertNotRegex(dll, r"libstdc\+\+|libgcc|libwinpthread|pcre")


if __name__ == "__main__":
    unittest.main()
