"""Shared by the package tests: where the packages are, which version they must carry, and a
small reader of Windows executables (PE) for what windres put into Trovik.exe."""

import os
import re
import struct
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PACKAGES = Path(os.environ.get("TROVIK_PACKAGE_DIR", ROOT / "build" / "packages"))
LINUX_BUILD = ROOT / "build" / "linux"
USAGE_FIRST_LINE = "Please provide a regex pattern"


def _git(*args, cwd=ROOT):
    r = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def base_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Trovik\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text).group(1)


def expected_versions(cwd=ROOT, base=None):
    """(version, Debian version) that a build of the checkout at cwd must carry, worked out
    here from git on its own so that the build's way of doing it is checked, not repeated."""
    base = base or base_version()
    describe = _git("describe", "--tags", "--dirty", cwd=cwd)
    if describe is not None:
        between = re.search(r"-[0-9]+-g([0-9a-f]+)(-dirty)?$", describe)
        commit = between.group(1) if between else None
    else:
        describe = _git("describe", "--always", "--dirty", cwd=cwd)
        if describe is None:
            return base, base
        commit = describe.removesuffix("-dirty")
    parts, deb_parts = [], []
    if commit:
        parts.append("g" + commit)
        deb_parts.append("git" + commit)
    if describe.endswith("-dirty"):
        parts.append("dirty")
        deb_parts.append("dirty")
    if not parts:
        return base, base
    return base + "+" + ".".join(parts), base + "+" + ".".join(deb_parts)


def package(name):
    path = PACKAGES / name
    if not path.is_file():
        present = sorted(p.name for p in PACKAGES.glob("*")) if PACKAGES.is_dir() else []
        raise AssertionError(f"{path} is missing (run scripts/package.sh); present: {present}")
    return path


# ---- Portable Executable ----

class PE:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, nsect, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic != 0x20B:
            raise ValueError("not PE32+")
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
        self.sections = []
        symtab, nsyms = struct.unpack_from("<II", data, pe + 12)
        strings = symtab + 18 * nsyms  # the string table that long section names point into
        for i in range(nsect):
            name, vsize, vaddr, rsize, rptr = struct.unpack_from("<8sIIII", data, opt + opt_size + 40 * i)
            name = name.rstrip(b"\0").decode()
            if name.startswith("/") and symtab:  # "/4": a name longer than 8 bytes
                at = strings + int(name[1:])
                name = data[at:data.index(b"\0", at)].decode()
            self.sections.append((name, vaddr, max(vsize, rsize), rptr))
        self.raw_sizes = {}
        for i in range(nsect):
            _, _, _, rsize, _ = struct.unpack_from("<8sIIII", data, opt + opt_size + 40 * i)
            self.raw_sizes[self.sections[i][0]] = rsize

    def section_bytes(self, name):
        for sname, _, _, rptr in self.sections:
            if sname == name:
                return self.data[rptr:rptr + self.raw_sizes[name]]
        raise KeyError(name)

    def offset(self, rva):
        for _, vaddr, size, rptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} in no section")

    def cstring(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b"\0", off)].decode("ascii")

    def imported_dlls(self):
        rva, size = self.dirs[1]
        names, off = [], self.offset(rva)
        while True:
            desc = struct.unpack_from("<IIIII", self.data, off)
            if desc == (0, 0, 0, 0, 0):
                return names
            names.append(self.cstring(desc[3]))
            off += 20

    def resources(self):
        """{(type, name, language): bytes} for the ID-named resources."""
        rva, size = self.dirs[2]
        if not rva:
            return {}
        base = self.offset(rva)
        found = {}

        def walk(off, ids):
            named, numbered = struct.unpack_from("<HH", self.data, base + off + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, base + off + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, ids + (ident,))
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found[ids + (ident,)] = self.data[start:start + data_size]

        walk(0, ())
        return found


RT_VERSION = 16
RT_MANIFEST = 24


def parse_version_info(blob):
    """VS_VERSIONINFO as (fixed file info fields, {string name: value})."""

    def align(p):
        return (p + 3) & ~3

    def block(p):
        length, value_len, kind = struct.unpack_from("<HHH", blob, p)
        end, q = p + length, p + 6
        key_end = q
        while blob[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = blob[q:key_end].decode("utf-16-le")
        q = align(key_end + 2)
        if kind == 1:
            value = blob[q:q + 2 * value_len].decode("utf-16-le").rstrip("\0")
            q += 2 * value_len
        else:
            value = blob[q:q + value_len]
            q += value_len
        children = []
        q = align(q)
        while q < end:
            child, q = block(q)
            children.append(child)
            q = align(q)
        return (key, value, children), end

    (key, fixed, children), _ = block(0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"root key {key!r}")
    names = ("signature", "struc_version", "file_ms", "file_ls", "product_ms", "product_ls",
             "flags_mask", "flags", "os", "type", "subtype", "date_ms", "date_ls")
    info = dict(zip(names, struct.unpack("<13I", fixed)))
    strings = {}
    for ckey, _, tables in children:
        if ckey == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({name: value for name, value, _ in entries})
    return info, strings


def elf_has_interpreter(data):
    """Whether an ELF64 little-endian file asks for a dynamic loader (PT_INTERP)."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a little-endian ELF64 file")
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    return any(struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 3 for i in range(phnum))
