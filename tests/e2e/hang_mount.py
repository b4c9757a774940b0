"""A FUSE mount of helpers/hang_fs.c that holds chosen requests forever, and its safe release.

A held request is waited for by the kernel without interruption: the caller cannot be killed,
and anything that lists the machine (any other developer's search) stops at the mount. Every
HangMount therefore registers its release with the test before it mounts: the connection is
aborted (every held and later request fails at once), the mount is unmounted and the daemon
ended, also when the test fails or times out. Nothing here touches the mount itself: its
device number comes from the mount table, not from a stat that a held getattr would hold.
"""
import os
import signal
import subprocess
import tempfile
import threading
import time

from linux_harness import build_helper, fuse_flags


def mount_device(path):
    """(major, minor) of the mount at path from /proc/self/mountinfo, or None."""
    with open("/proc/self/mountinfo") as table:
        for line in table:
            fields = line.split()
            if fields[4] == path:
                major, minor = fields[2].split(":")
                return int(major), int(minor)
    return None


class HangMount:
    """hang_fs at path (a fresh folder by default): entries as hang_fs takes them ("a/b.txt",
    "c/"), hangs as "OP:PATH" or "OP:PATH@N", slow as "OP:PATH=MS", fail as "OP:PATH=ERRNO",
    subtype the mount's fuse.* kind. Released by the test's cleanup, which it registers first."""

    def __init__(self, test, entries, hangs=(), subtype="hang", path=None, slow=(), fail=()):
        if path is None:
            path = tempfile.mkdtemp(prefix="trovik-hang-")
        else:
            os.makedirs(path, exist_ok=True)
        self.path = path
        self.released = False
        self.device = None
        self.held = []  # "OP PATH" of each request held so far
        self._changed = threading.Condition()
        command = [build_helper("hang_fs", *fuse_flags()), "--subtype", subtype]
        for flag, rules in (("--hang", hangs), ("--slow", slow), ("--fail", fail)):
            for rule in rules:
                command += [flag, rule]
        test.addCleanup(self.release)
        self.server = subprocess.Popen(command + [self.path, *entries], stdout=subprocess.PIPE,
                                       text=True)
        threading.Thread(target=self._read_held, daemon=True).start()
        deadline = time.monotonic() + 10
        while self.device is None:
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise AssertionError("hang_fs did not mount at " + self.path)
            time.sleep(0.02)
            self.device = mount_device(self.path)

    def _read_held(self):
        for line in self.server.stdout:
            with self._changed:
                self.held.append(line.strip().removeprefix("held "))
                self._changed.notify_all()

    def wait_held(self, count=1, timeout=30):
        """Waits until count requests are held; returns what is held."""
        with self._changed:
            self._changed.wait_for(lambda: len(self.held) >= count, timeout)
            return list(self.held)

    def release(self):
        """Aborts the connection, ends the daemon and unmounts; once, whoever calls first."""
        if self.released:
            return
        self.released = True
        # The connection is aborted first, so that neither the unmount nor a process of the
        # test still in a held request waits for the daemon: by the control file where the
        # fusectl file system is mounted, and in any case by ending the daemon, whose closed
        # device the kernel takes as an abort of the connection.
        if self.device is not None:
            try:
                with open("/sys/fs/fuse/connections/%d/abort" % self.device[1], "w") as abort:
                    abort.write("1")
            except OSError:
                pass  # fusectl is not mounted, or the connection is gone already
        self.server.kill()
        self.server.wait(timeout=30)
        if mount_device(self.path) is not None:
            if subprocess.run(["fusermount3", "-u", self.path],
                              stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)
        os.rmdir(self.path)


class LoopImage:
    """An ext4 image of entries ("a/b.txt") served by helpers/image_fs.c from a FUSE mount at a
    fresh folder, attached read-only to a loop device and mounted at mount_at. hold() makes the
    FUSE drive stop answering reads: every read of the ext4 beyond what the kernel has cached is
    then held. Released by the test's cleanup, registered first: the connection is aborted (the
    held reads fail), the ext4 unmounted, the loop device detached, the FUSE drive unmounted."""

    def __init__(self, test, entries, mount_at):
        self.mount_at = mount_at
        self.server = self.device = self.loop = None
        self.held = []
        self._mounted = False
        self._work = tempfile.mkdtemp(prefix="trovik-image-")
        self.path = os.path.join(self._work, "share")  # the FUSE drive
        os.mkdir(self.path)
        test.addCleanup(self.release)
        tree = os.path.join(self._work, "tree")
        for entry in entries:
            os.makedirs(os.path.dirname(os.path.join(tree, entry)), exist_ok=True)
            open(os.path.join(tree, entry), "w").close()
        image = os.path.join(self._work, "ext4.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-d", tree, image, "8M"], check=True,
                       stdout=subprocess.DEVNULL)
        self.server = subprocess.Popen([build_helper("image_fs", *fuse_flags()), self.path, image],
                                       stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_held, daemon=True).start()
        deadline = time.monotonic() + 10
        while self.device is None:
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise AssertionError("image_fs did not mount at " + self.path)
            time.sleep(0.02)
            self.device = mount_device(self.path)
        self.loop = subprocess.run(
            ["losetup", "--find", "--show", "--read-only", os.path.join(self.path, "disk.img")],
            check=True, capture_output=True, text=True).stdout.strip()
        os.makedirs(mount_at, exist_ok=True)
        subprocess.run(["mount", "-t", "ext4", "-o", "ro,noload", self.loop, mount_at], check=True)
        self._mounted = True

    def _read_held(self):
        for line in self.server.stdout:
            self.held.append(line.strip().removeprefix("held "))

    def hold(self):
        """From now on the FUSE drive answers no read. The loop device's cache is dropped first,
        so that the ext4's folders are read from the drive, not from what its mount read."""
        subprocess.run(["blockdev", "--flushbufs", self.loop], check=True)
        self.server.send_signal(signal.SIGUSR1)

    def release(self):
        if self.server is None:
            subprocess.run(["rm", "-rf", self._work])
            return
        if self.device is not None:
            try:
                with open("/sys/fs/fuse/connections/%d/abort" % self.device[1], "w") as abort:
                    abort.write("1")
            except OSError:
                pass
        self.server.kill()
        self.server.wait(timeout=30)
        self.server.stdout.close()
        self.server = None
        if self._mounted and subprocess.run(["umount", self.mount_at]).returncode != 0:
            subprocess.run(["umount", "-l", self.mount_at])
        if self.loop:
            subprocess.run(["losetup", "--detach", self.loop])
        if mount_device(self.path) is not None:
            if subprocess.run(["fusermount3", "-u", self.path],
                              stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["fusermount3", "-uz", self.path], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", self._work])
