"""The Windows zip as a user gets it: its five files in name order with the commit's time,
the Windows guide (README.txt, in ASCII, with the manual's PowerShell commands), the whole
README.md, licence and copyright as CRLF text, and in Trovik.exe the version resource and the
manifest that windres embedded, read from the PE file's resource section; a static, stripped
executable that imports only system DLLs, whose symbols are in the -debug.zip, and that starts
(Wine)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
import time
import zipfile
import zlib
from pathlib import Path

from helpers import (PE, ROOT, RT_MANIFEST, RT_VERSION, USAGE_FIRST_LINE, base_version,
                     expected_versions, package, parse_version_info)

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from system_dlls import is_system_dll  # noqa: E402  (found through the path just added)

VERSION, _ = expected_versions()
TOP = f"Trovik-{VERSION}-win64"
ZIP = TOP + ".zip"
DEBUG_ZIP = TOP + "-debug.zip"

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
WS2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
VS_FF_PRERELEASE = 0x2


class WindowsZipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with zipfile.ZipFile(package(ZIP)) as z:
            cls.names = z.namelist()
            cls.infos = z.infolist()
            cls.files = {n: z.read(n) for n in cls.names if not n.endswith("/")}
        exe = cls.files.get(f"{TOP}/Trovik.exe")
        cls.pe = PE(exe) if exe else None

    def exe(self):
        self.assertIsNotNone(self.pe, self.names)
        return self.pe

    def test_holds_the_exe_readmes_licence_and_copyright(self):
        self.assertEqual(set(self.files), {f"{TOP}/{name}" for name in (
            "Trovik.exe", "README.txt", "README.md", "LICENSE.txt", "COPYRIGHT.txt")})
        for name, source in (("README.txt", "packaging/windows/README.txt"), ("README.md", "README.md"),
                             ("LICENSE.txt", "LICENSE"), ("COPYRIGHT.txt", "packaging/windows/copyright")):
            text = self.files[f"{TOP}/{name}"]
            self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name} has a bare LF")
            self.assertEqual(text.replace(b"\r\n", b"\n"), ROOT.joinpath(source).read_bytes(), name)

    def test_windows_readme_reads_in_any_code_page_and_shows_the_manuals_commands(self):
        guide = self.files[f"{TOP}/README.txt"]
        # Notepad of older Windows takes a file without a byte order mark for the ANSI code page.
        self.assertEqual([b for b in guide if b > 0x7F], [], "README.txt is not ASCII")
        self.assertIn(b"README.md beside it", guide)

        def powershell(text):
            return [line.strip() for line in text.splitlines()
                    if "Select-String" in line or "ForEach-Object" in line or "OutputEncoding =" in line]

        # The recipe, the line-break count, and the switch to UTF-8, as the whole manual has them.
        manual = powershell(self.files[f"{TOP}/README.md"].decode())
        self.assertEqual(len(manual), 4, manual)
        self.assertEqual(sorted(set(powershell(guide.decode()))), sorted(manual))

    def test_members_in_name_order_with_the_commits_time(self):
        self.assertEqual(self.names, sorted(self.names))
        commit_time = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True,
                                     text=True, check=True).stdout.strip()
        expected = time.gmtime(int(commit_time))[:6]
        # A zip keeps local time in 2-second steps, with no zone: the packer writes UTC.
        self.assertEqual({i.date_time[:5] for i in self.infos}, {expected[:5]})

    def test_stripped_with_the_symbols_in_the_debug_zip(self):
        sections = {name for name, *_ in self.exe().sections}
        self.assertEqual({s for s in sections if s.startswith((".debug_", ".zdebug_"))}, set())
        self.assertIn(".gnu_debuglink", sections)
        with zipfile.ZipFile(package(DEBUG_ZIP)) as z:
            self.assertEqual(z.namelist(), [f"{TOP}/Trovik.exe.debug"])
            debug = z.read(f"{TOP}/Trovik.exe.debug")
        link = self.exe().section_bytes(".gnu_debuglink")
        self.assertEqual(link.split(b"\0", 1)[0], b"Trovik.exe.debug")
        # The link's CRC (after the name, padded to 4 bytes) is the debug file's.
        at = (len(b"Trovik.exe.debug") + 1 + 3) & ~3
        self.assertEqual(int.from_bytes(link[at:at + 4], "little"), zlib.crc32(debug))
        self.assertIn(".debug_info", {name for name, *_ in PE(debug).sections})

    def test_static_x64_executable(self):
        pe = self.exe()
        self.assertEqual(pe.machine, 0x8664)
        dlls = {d.lower() for d in pe.imported_dlls()}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual({d for d in dlls if not is_system_dll(d)},
                         set(), "imports beyond the system's DLLs")

    def test_version_resource(self):
        versions = [v for (kind, _, _), v in self.exe().resources().items() if kind == RT_VERSION]
        self.assertEqual(len(versions), 1)
        fixed, strings = parse_version_info(versions[0])
        self.assertEqual(fixed["signature"], 0xFEEF04BD)
        major, minor, patch = (int(n) for n in base_version().split("."))
        for field in ("file", "product"):
            self.assertEqual((fixed[f"{field}_ms"], fixed[f"{field}_ls"]),
                             ((major << 16) | minor, patch << 16), field)
        self.assertEqual(bool(fixed["flags"] & VS_FF_PRERELEASE), "+" in VERSION)
        self.assertEqual(fixed["type"], 1)  # VFT_APP
        self.assertEqual(strings["FileVersion"], VERSION)
        self.assertEqual(strings["ProductVersion"], VERSION)
        self.assertEqual(strings["ProductName"], "Trovik")
        self.assertEqual(strings["OriginalFilename"], "Trovik.exe")
        self.assertIn("files by name", strings["FileDescription"])

    def test_manifest(self):
        manifests = {k: v for k, v in self.exe().resources().items() if k[0] == RT_MANIFEST}
        # ID 1 is the manifest the loader applies to an executable.
        self.assertEqual([k[1] for k in manifests], [1])
        root = ET.fromstring(next(iter(manifests.values())))
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        settings = root.findall(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertEqual(len(settings), 1)
        self.assertEqual([e.text for e in settings[0].iter(WS2016 + "longPathAware")], ["true"])
        self.assertEqual([e.tag for e in root.iter() if e.tag.endswith("}activeCodePage")], [])
        ids = [e.get("Id") for e in root.iter(COMPAT + "supportedOS")]
        self.assertIn(WINDOWS_10_AND_11, ids)
        levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])

    @unittest.skipUnless(shutil.which("wine"), "needs Wine")
    def test_starts(self):
        with tempfile.TemporaryDirectory() as tmp:
            exe = Path(tmp, "Trovik.exe")
            exe.write_bytes(self.files[f"{TOP}/Trovik.exe"])
            r = subprocess.run(["wine", str(exe)], capture_output=True, timeout=300,
                               env=dict(os.environ, WINEDEBUG="-all"))
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        first = r.stdout.split(b"\r\n", 1)[0].decode("utf-8", "replace")
        self.assertIn(USAGE_FIRST_LINE, first)


if __name__ == "__main__":
    unittest.main()
