"""Wine prefixes for the Windows tests: a machine whose drives are fixture folders.

Making a prefix with wineboot takes about ten seconds and 700 MB, so it is done once, into a
template under the build tree that later runs reuse. Each test class gets a prefix of its own
that shares the template's C: folder and carries its own registry and drive letters; that costs
well under a second.

Drive C: holds Wine's own system and cannot be left out, so the template marks it as a network
drive: a run without the network switch walks the fixture drives only.
"""
import fcntl
import os
import shutil
import subprocess
import tempfile

# Beside the tool's exe unless CTest names the place.
TEMPLATE = os.path.abspath(os.environ.get("TROVIK_WINE_TEMPLATE") or os.path.join(
    os.path.dirname(os.environ.get("TROVIK_EXE") or "."), "wine-template"))
READY_MARK = "trovik-template-ready"
DRIVES_KEY = "[Software\\\\Wine\\\\Drives]"


def wine_version():
    return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()


def base_environment(prefix, home):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": prefix,
        "WINEDEBUG": "-all",
        # No Mono or Gecko installer, no desktop menu entries.
        "WINEDLLOVERRIDES": "mscoree=;mshtml=;winemenubuilder.exe=d",
        # The user folders that wineboot links to the home folder then lead nowhere of ours.
        "HOME": home,
        "DISPLAY": "",
        # UTF-8 for the Linux side (arguments, file names); the ANSI code page is 1252, in which
        # the tests read the output.
        "LC_ALL": "C.UTF-8",
    })
    return env


def _replace_links_with_folders(top):
    """wineboot links Desktop, Documents and the like to the home folder; a walk of C: must not
    leave the prefix."""
    for folder, subfolders, _ in os.walk(top):
        for name in subfolders:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                os.unlink(path)
                os.mkdir(path)


def _make_template(path, version):
    shutil.rmtree(path, ignore_errors=True)
    home = os.path.join(path, "home")
    os.makedirs(home)
    env = base_environment(path, home)
    made = subprocess.run(["wineboot", "-i"], env=env, capture_output=True, timeout=300)
    if made.returncode != 0:
        raise RuntimeError("wineboot failed: " + made.stderr.decode("utf-8", "replace"))
    subprocess.run(["wine", "reg", "add", "HKLM\\Software\\Wine\\Drives", "/v", "c:", "/d",
                    "network", "/f"], env=env, check=True, capture_output=True, timeout=120)
    # Waits until the registry is saved and the server has ended.
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True, timeout=60)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=60)
    for name in os.listdir(os.path.join(path, "dosdevices")):
        if name != "c:":
            os.unlink(os.path.join(path, "dosdevices", name))
    _replace_links_with_folders(os.path.join(path, "drive_c"))
    with open(os.path.join(path, READY_MARK), "w") as mark:
        mark.write(version)


def ensure_template():
    """The template prefix, made if it is missing or from another Wine version."""
    os.makedirs(os.path.dirname(os.path.abspath(TEMPLATE)), exist_ok=True)
    with open(TEMPLATE + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        version = wine_version()
        try:
            with open(os.path.join(TEMPLATE, READY_MARK)) as mark:
                if mark.read() == version:
                    return TEMPLATE
        except OSError:
            pass
        _make_template(TEMPLATE, version)
    return TEMPLATE


def _add_drive_types(registry_file, types):
    """Adds values under HKLM\\Software\\Wine\\Drives, which the template already holds."""
    with open(registry_file, encoding="utf-8", errors="surrogateescape") as f:
        lines = f.read().split("\n")
    at = lines.index(next(line for line in lines if line.startswith(DRIVES_KEY))) + 1
    while at < len(lines) and lines[at].startswith("#"):
        at += 1
    lines[at:at] = ['"%s:"="%s"' % (letter.lower(), kind) for letter, kind in types.items()]
    with open(registry_file, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write("\n".join(lines))


class Result:
    def __init__(self, completed):
        self.status = completed.returncode
        self.raw = completed.stdout
        self.stderr = completed.stderr.decode("utf-8", "replace")


class WinePrefix:
    """A prefix of one test class. drives maps a letter to a Linux folder (a folder that does not
    exist makes a drive whose root cannot be read); types maps a letter to a Wine drive type
    (network, cdrom, floppy, hd)."""

    def __init__(self, drives, types=None):
        template = ensure_template()
        self.path = tempfile.mkdtemp(prefix="trovik-wine-")
        self.home = os.path.join(self.path, "home")
        os.mkdir(self.home)
        for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            shutil.copy2(os.path.join(template, name), os.path.join(self.path, name))
        os.symlink(os.path.join(template, "drive_c"), os.path.join(self.path, "drive_c"))
        devices = os.path.join(self.path, "dosdevices")
        os.mkdir(devices)
        os.symlink("../drive_c", os.path.join(devices, "c:"))
        for letter, target in drives.items():
            os.symlink(target, os.path.join(devices, letter.lower() + ":"))
        if types:
            _add_drive_types(os.path.join(self.path, "system.reg"), types)
        self.env = base_environment(self.path, self.home)
        # One server for all runs of the class; it ends by itself 10 s after the last one.
        subprocess.run(["wineserver", "-p10"], env=self.env, check=True, timeout=60)
        # The first program of a session starts Wine's services, which inherit its standard
        # handles and outlive it: started from here they hold no pipe of a test open (a captured
        # run would otherwise wait for them, about ten seconds).
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def run(self, exe, *args, stdout=subprocess.PIPE, timeout=120, launcher=()):
        """launcher: a command to start wine through (dropping privileges, say)."""
        try:
            completed = subprocess.run([*launcher, "wine", exe, *args], env=self.env, stdout=stdout,
                                       stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise
        return Result(completed)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)

    def close(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)
