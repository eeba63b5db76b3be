#!/usr/bin/env python3
"""The install layout: `cmake --install` of this build tree into a temporary
prefix puts every file where the file-system hierarchy wants it (nothing but
the program under bin/), and the program's lookups, run from the installed
bin/, find the pages and the icon under share/.

    install_layout_test.py BUILD_DIR PROBE
"""
import os
import shutil
import subprocess
import sys
import tempfile

ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def expected_files():
    files = [
        "bin/veltrano",
        "share/veltrano/html/login.html",
        "share/veltrano/html/standalone.html",
        "share/veltrano/html/js/bridge.js",
        "share/veltrano/html/css/tokens.css",
        "share/icons/hicolor/scalable/apps/veltrano.svg",
        "share/applications/com.kestrelfolk.veltrano.desktop",
        "share/metainfo/com.kestrelfolk.veltrano.metainfo.xml",
        "share/man/man1/veltrano.1",
    ]
    files += [f"share/icons/hicolor/{s}x{s}/apps/veltrano.png" for s in ICON_SIZES]
    return files


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def main():
    build_dir, probe = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory(prefix="veltrano-install-") as prefix:
        run = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout, run.stderr, sep="\n")
            print("FAIL: cmake --install exited", run.returncode)
            return 1
        for f in expected_files():
            if not os.path.isfile(os.path.join(prefix, f)):
                failures.append(f"missing {f}")
        for s in ICON_SIZES:
            size = png_size(os.path.join(prefix, f"share/icons/hicolor/{s}x{s}/apps/veltrano.png"))
            if size is not None and size != (s, s):
                failures.append(f"the {s}x{s} icon is {size[0]}x{size[1]}")
        # bin/ holds the program and nothing else (no pages, no icon).
        extra = sorted(set(os.listdir(os.path.join(prefix, "bin"))) - {"veltrano"})
        if extra:
            failures.append(f"bin/ holds more than the program: {extra}")

        # The lookups from the installed bin/, the build tree's pages out of reach.
        installed_probe = os.path.join(prefix, "bin", "install_layout_probe")
        shutil.copy2(probe, installed_probe)
        run = subprocess.run([installed_probe], capture_output=True, text=True)
        lines = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
        want_pages = os.path.join(prefix, "share/veltrano")
        want_icon = os.path.join(prefix, "share/icons/hicolor/256x256/apps/veltrano.png")
        if run.returncode != 0:
            failures.append(f"the probe exited {run.returncode}: {run.stderr}")
        if lines.get("pages") != want_pages:
            failures.append(f"pages found in {lines.get('pages')!r}, not {want_pages!r}")
        if lines.get("icon") != want_icon:
            failures.append(f"icon found at {lines.get('icon')!r}, not {want_icon!r}")
        if f"pages from {want_pages}/html (installed" not in run.stderr:
            failures.append(f"no log line naming {want_pages}/html as installed: {run.stderr!r}")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("install layout: all", len(expected_files()), "files in place; pages and icon found from bin/")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
