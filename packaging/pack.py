#!/usr/bin/env python3
"""Packs what `cmake --install` laid out into the packages users download, the same bytes on
every build of one commit: members sorted by name, owned by root, dated by the commit
(SOURCE_DATE_EPOCH), no compressor time stamps. Executables are stripped; their debug
information goes apart, tied to them by a GNU debug link (and on Linux by the build id).

  pack.py BUILD_DIR STAGE_DIR OUT_DIR     one build (Linux: .deb, -dbgsym .ddeb, .tar.gz;
                                          Windows: .zip and -debug.zip)
  pack.py --sums OUT_DIR                  SHA256SUMS of every package in OUT_DIR
"""

import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

PACKAGE_SUFFIXES = (".deb", ".ddeb", ".tar.gz", ".zip")


def run(*args, **kw):
    subprocess.run([str(a) for a in args], check=True, **kw)


def split_debug(info, exe, debug, compress):
    """Moves exe's debug information to debug and leaves exe stripped, pointing at it."""
    run(info["objcopy"], "--only-keep-debug", *(["--compress-debug-sections"] if compress else []),
        exe, debug)
    # .comment holds the compiler's version strings only; the build id note stays.
    run(info["strip"], "--strip-all", "--remove-section=.comment", exe)
    # The link holds the debug file's name and CRC; gdb looks beside the exe and in /usr/lib/debug.
    run(info["objcopy"], f"--add-gnu-debuglink={debug.name}", exe, cwd=debug.parent)
    debug.chmod(0o644)


def build_id(elf):
    out = subprocess.run(["readelf", "-n", str(elf)], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Build ID:" in line:
            return line.split("Build ID:")[1].strip()
    raise SystemExit(f"pack.py: {elf} has no build id")


def files_below(top):
    return sorted(p for p in Path(top).rglob("*") if p.is_file() or p.is_symlink())


def normalise(top, epoch):
    """Fixed modes and times on a staged tree, so the archive tools find nothing to differ by."""
    for p in sorted(Path(top).rglob("*"), reverse=True) + [Path(top)]:
        if p.is_symlink():
            os.utime(p, (epoch, epoch), follow_symlinks=False)
            continue
        if p.is_dir():
            p.chmod(0o755)
        else:
            p.chmod(0o755 if p.stat().st_mode & 0o111 else 0o644)
        os.utime(p, (epoch, epoch))


# ---- Debian packages ----

def installed_size(top):
    """KiB as dpkg counts them: each file rounded up to a KiB, 1 for every other entry."""
    total = 0
    for p in Path(top).rglob("*"):
        if p.is_file() and not p.is_symlink():
            total += (p.stat().st_size + 1023) // 1024
        else:
            total += 1
    return total


def write_control(tree, template, extra):
    size = installed_size(tree)
    control = Path(tree, "DEBIAN")
    control.mkdir()
    fields = Path(template).read_text().rstrip("\n").split("\n")
    # Installed-Size goes before the description, which must be the last field.
    at = next(i for i, f in enumerate(fields) if f.startswith("Description:"))
    fields[at:at] = [f"Installed-Size: {size}"] + extra
    (control / "control").write_text("\n".join(fields) + "\n")
    sums = []
    for p in files_below(tree):
        rel = p.relative_to(tree).as_posix()
        if rel.startswith("DEBIAN/") or p.is_symlink():
            continue
        sums.append(f"{hashlib.md5(p.read_bytes()).hexdigest()}  {rel}")
    (control / "md5sums").write_text("\n".join(sums) + "\n")


def dpkg_deb(tree, out, epoch):
    normalise(tree, epoch)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    run("dpkg-deb", "--root-owner-group", "-Zxz", "--build", tree, out, env=env,
        stdout=subprocess.DEVNULL)


def pack_linux(build, stage, out, info):
    epoch = info["source_date_epoch"]
    gen = Path(build, "packaging")
    with tempfile.TemporaryDirectory() as tmp:
        deb = Path(tmp, "deb")
        shutil.copytree(stage, deb / "usr", symlinks=True)
        exe = deb / "usr/bin/trovik"
        debug = Path(tmp, "trovik.debug")
        split_debug(info, exe, debug, compress=True)
        bid = build_id(exe)

        # The .tar.gz: the installed files, stripped, under one top folder.
        tgz_top = Path(tmp, "tgz", info["stem"])
        shutil.copytree(deb / "usr", tgz_top, symlinks=True)
        normalise(tgz_top, epoch)
        write_tgz(tgz_top, Path(out, info["stem"] + ".tar.gz"), epoch)

        overrides = deb / "usr/share/lintian/overrides"
        overrides.mkdir(parents=True)
        shutil.copyfile(Path(__file__).with_name("debian") / "lintian-overrides", overrides / "trovik")
        write_control(deb, gen / "control", [])
        dpkg_deb(deb, Path(out, info["deb"]), epoch)

        # The -dbgsym package, laid out as Debian's own: found by the build id.
        ddeb = Path(tmp, "ddeb")
        target = ddeb / f"usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug"
        target.parent.mkdir(parents=True)
        shutil.copyfile(debug, target)
        docs = ddeb / "usr/share/doc"
        docs.mkdir(parents=True)
        (docs / "trovik-dbgsym").symlink_to("trovik")
        write_control(ddeb, gen / "dbgsym-control", [f"Build-Ids: {bid}"])
        dpkg_deb(ddeb, Path(out, info["dbgsym"]), epoch)


def write_tgz(top, path, epoch):
    base = top.parent

    def fixed(ti):
        ti.uid = ti.gid = 0
        ti.uname = ti.gname = "root"
        ti.mtime = epoch
        return ti

    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for p in [top] + sorted(top.rglob("*")):
            tar.add(p, arcname=p.relative_to(base).as_posix(), recursive=False, filter=fixed)
    with open(path, "wb") as f, gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0,
                                              compresslevel=9) as gz:
        gz.write(buf.getvalue())


# ---- Windows zips ----

def write_zip(members, path, epoch):
    """members: [(name in the zip, file)], written in name order with the commit's time."""
    stamp = time.gmtime(max(epoch, 315532800))[:6]  # a zip cannot date before 1980
    with zipfile.ZipFile(path, "w") as z:
        for name, src in sorted(members):
            zi = zipfile.ZipInfo(name, date_time=stamp)
            zi.create_system = 3  # Unix, so that the mode below is read
            zi.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, Path(src).read_bytes(), compresslevel=9)


def pack_windows(build, stage, out, info):
    epoch = info["source_date_epoch"]
    stem = info["stem"]
    with tempfile.TemporaryDirectory() as tmp:
        top = Path(tmp, stem)
        shutil.copytree(stage, top)
        exe = top / "Trovik.exe"
        debug = Path(tmp, "Trovik.exe.debug")
        split_debug(info, exe, debug, compress=False)
        write_zip([(f"{stem}/{p.relative_to(top).as_posix()}", p) for p in files_below(top)],
                  Path(out, stem + ".zip"), epoch)
        write_zip([(f"{stem}/{debug.name}", debug)], Path(out, stem + "-debug.zip"), epoch)


def write_sums(out):
    names = sorted(p.name for p in Path(out).iterdir() if p.name.endswith(PACKAGE_SUFFIXES))
    lines = [f"{hashlib.sha256(Path(out, n).read_bytes()).hexdigest()}  {n}" for n in names]
    Path(out, "SHA256SUMS").write_text("\n".join(lines) + "\n")


def main(argv):
    if len(argv) == 2 and argv[0] == "--sums":
        write_sums(argv[1])
        return
    if len(argv) != 3:
        raise SystemExit(__doc__)
    build, stage, out = (Path(a).resolve() for a in argv)
    info = json.loads(Path(build, "packaging", "package.json").read_text())
    (pack_windows if info["system"] == "Windows" else pack_linux)(build, stage, out, info)


if __name__ == "__main__":
    main(sys.argv[1:])
