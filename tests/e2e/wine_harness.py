"""Runs the Windows exe under Wine on fixture drives, and reads what it wrote.

Each test class makes its fixture folders once, maps them to drive letters in a Wine prefix of
its own (wine_prefix.py) and runs the exe there as often as it needs. Output is decoded in the
ANSI code page that Wine's C locale gives (1252), which is what the exe writes to a redirected
standard output.
"""
import ctypes
import glob
import os
import shutil
import subprocess
import tempfile
import unittest

import wine_prefix
from log_lines import LogOutput

EXE = os.environ.get("TROVIK_EXE", "")
ENCODING = "cp1252"
class Run(LogOutput):
    """One run's output, split at CR LF: a record is one log line (or the usage text), inner LFs
    kept."""

    def __init__(self, result, encoding=ENCODING):
        self.status = result.status
        self.raw = result.raw or b""  # nothing captured where stdout went elsewhere
        self.stderr = result.stderr
        self.text = self.raw.decode(encoding, "replace")
        records = self.text.split("\r\n")
        self.ended = bool(records) and records[-1] == ""
        if self.ended:
            records.pop()
        super().__init__(records)


# Serial and parallel ports of the machine, hidden in a private mount namespace.
PORT_DEVICES = ("/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*", "/dev/lp*", "/dev/parport*",
                "/dev/usb/lp*")
CLONE_NEWNS = 0x00020000
_in_private_mounts = False


def enter_private_mounts():
    """Moves this process, and every Wine it starts from now on, into a mount namespace of its
    own in which each serial and parallel port of the machine is /dev/null: a test may mount file
    systems there, and a name that the usual path rules would turn into COM1 or LPT1 reaches no
    real port. Raises SkipTest where that cannot be done (it needs root)."""
    global _in_private_mounts
    if _in_private_mounts:
        return
    if os.geteuid() != 0:
        raise unittest.SkipTest("a mount namespace of its own needs root")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise unittest.SkipTest("unshare: " + os.strerror(ctypes.get_errno()))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for pattern in PORT_DEVICES:
        for device in glob.glob(pattern):
            subprocess.run(["mount", "--bind", "/dev/null", device], check=True)
    _in_private_mounts = True


def windows_path(letter, relative):
    """The full path the walk gives relative (a Linux path below the drive's folder)."""
    return letter.upper() + ":\\" + relative.replace("/", "\\")


class WineCase(unittest.TestCase):
    """A class with fixture folders mapped to drives in a prefix of its own.

    Subclasses set DRIVES (letter -> a path below the class's fixture folder, made as a folder
    if make_fixture has not made it; None for a letter whose root cannot be read) and TYPES
    (letter -> Wine drive type), and make their trees in make_fixture(cls). PRIVATE_MOUNTS runs
    the class in a mount namespace of its own (enter_private_mounts), where make_fixture may
    mount file systems (mount_tmpfs)."""

    DRIVES = {}
    TYPES = {}
    PRIVATE_MOUNTS = False
    prefix = None

    @classmethod
    def setUpClass(cls):
        if not EXE:
            raise unittest.SkipTest("TROVIK_EXE is not set")
        if cls.PRIVATE_MOUNTS:
            enter_private_mounts()
        cls.fixture = tempfile.mkdtemp(prefix="trovik-wine-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.fixture, True)
        cls.make_fixture()
        drives = {}
        for letter, folder in cls.DRIVES.items():
            if folder is None:
                drives[letter] = os.path.join(cls.fixture, "nowhere-" + letter)
            else:
                drives[letter] = cls.path(folder)
                if not os.path.lexists(drives[letter]):
                    os.makedirs(drives[letter])
        cls.prefix = wine_prefix.WinePrefix(drives, cls.TYPES)
        cls.addClassCleanup(cls.prefix.close)

    @classmethod
    def make_fixture(cls):
        pass

    @classmethod
    def path(cls, relative):
        return os.path.join(cls.fixture, relative)

    @classmethod
    def mount_tmpfs(cls, relative):
        """A new tmpfs at relative (PRIVATE_MOUNTS only), unmounted after the class."""
        full = cls.path(relative)
        os.makedirs(full, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "trovik-test", full], check=True)
        cls.addClassCleanup(subprocess.run, ["umount", "-l", full], check=True)
        return full

    @classmethod
    def file(cls, relative, content=b"x"):
        full = cls.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
        return full

    def run_exe(self, *args, stdout=subprocess.PIPE, environment=None, encoding=ENCODING,
                launcher=()):
        if environment:
            saved = dict(self.prefix.env)
            self.prefix.env.update(environment)
        try:
            return Run(self.prefix.run(EXE, *args, stdout=stdout, launcher=launcher), encoding)
        finally:
            if environment:
                self.prefix.env = saved
