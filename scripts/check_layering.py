#!/usr/bin/env python3
"""Checks the layering of src/: run by CTest (label "layering").

Every folder of src/ with a CMakeLists.txt is one library (the program for
src/app/). The check fails, naming file and line, when
  - a source file includes "<folder>/..." of a library that its own library
    does not reach through its declared DEPS / PRIVATE_DEPS (and their DEPS),
  - a declared dependency or an include points up the order of floors, or
    sideways to another folder of the same floor,
  - a platform stand-in (src/platform/*) is reached other than through its
    wrapper (src/devices/, or talkback for HTTP/3),
  - a folder is not in the order at all,
  - inside a subsystem listed in ROOMS, an arrow points up or sideways
    between its libraries, or one of its folders is not listed.

Usage: check_layering.py <source dir>
"""
import os
import re
import sys

# Lower numbers are built first; arrows point to lower numbers only.
FLOORS = {
    "foundation": 0,
    "platform": 0.5,
    "codecs": 1,
    "meters": 2, "media": 2,
    "devices": 3,
    "mixer": 4,
    "service": 5,
    "talkback": 5.5,  # above service (its endpoint, discovery), below the session sides
    "video": 5.7,  # the tabs' players: above media and devices (timecodes), below the session sides
    "transmitter": 6, "receiver": 6,
    "desktop": 6.5,  # the GTK layer
    "webview": 7, "views": 7,
    "gui": 8,
    "app": 9,
}

# Inside a subsystem whose libraries are split into subfolders, the same rule
# holds between its libraries: arrows point to lower numbers only.
ROOMS = {
    "service": {
        "service": 0,  # what both WebSocket clients share
        "service/http": 1, "service/ws_endpoint": 1,
        "service/tx_client": 2, "service/rx_client": 2,
    },
}

# A stand-in may be reached only from these libraries (and from other parts
# of the same stand-in).
WRAPPERS = {
    "platform_jack": {"devices_asio"},
    "platform_pipewire": {"devices_wasapi"},
    "platform_alsa_seq": {"devices_midi"},
    "platform_http3": {"talkback"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".cpp", ".c", ".inl")


def parse_call(text, func):
    """The argument tokens of the first `func(...)` call, with line numbers."""
    m = re.search(r"\b" + func + r"\s*\(", text)
    if not m:
        return None
    depth, i = 1, m.end()
    while i < len(text) and depth:
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        i += 1
    body_start = m.end()
    tokens = []
    for t in re.finditer(r"[^\s()]+", text[body_start:i - 1]):
        line = text.count("\n", 0, body_start + t.start()) + 1
        tokens.append((t.group(0), line))
    return tokens


def strip_comments(text):
    return re.sub(r"#[^\n]*", lambda m: " " * len(m.group(0)), text)


def read_libraries(src):
    libs = {}  # name -> dict(folder, cmake, deps=[(name, line, private)])
    for root, dirs, files in os.walk(src):
        dirs.sort()
        if "CMakeLists.txt" not in files:
            continue
        cmake = os.path.join(root, "CMakeLists.txt")
        folder = os.path.relpath(root, src).replace(os.sep, "/")
        text = strip_comments(open(cmake, encoding="utf-8").read())
        tokens = parse_call(text, "veltrano_library")
        deps = []
        if tokens:
            name = tokens[0][0]
            kind = None
            for tok, line in tokens[1:]:
                if tok in ("DEPS", "PRIVATE_DEPS"):
                    kind = tok
                elif kind:
                    deps.append((tok, line, kind == "PRIVATE_DEPS"))
        else:
            exe = parse_call(text, "add_executable")
            if not exe:
                continue
            name = exe[0][0]
            link = parse_call(text, "target_link_libraries") or []
            for tok, line in link[1:]:
                if tok not in ("PRIVATE", "PUBLIC", "INTERFACE"):
                    deps.append((tok, line, True))
        libs[name] = {"folder": folder, "cmake": cmake, "deps": deps}
    return libs


def floor_of(folder):
    return FLOORS.get(folder.split("/")[0])


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    src = os.path.join(top, "src")
    libs = read_libraries(src)
    by_folder = {v["folder"]: k for k, v in libs.items()}
    problems = []

    def rel(path):
        return os.path.relpath(path, top)

    def arrow_problem(a, b):
        """Why library a may not depend on library b; None when it may."""
        fa, fb = libs[a]["folder"], libs[b]["folder"]
        ta, tb = fa.split("/")[0], fb.split("/")[0]
        if b in WRAPPERS and a not in WRAPPERS[b] and not (ta == "platform" and tb == "platform"):
            return "%s is a platform stand-in, reached only through %s" % (b, ", ".join(sorted(WRAPPERS[b])))
        if ta == tb:
            rooms = ROOMS.get(ta)
            if rooms is None or fa == fb or fa not in rooms or fb not in rooms:
                return None
            if rooms[fb] > rooms[fa]:
                return "%s (%s) may not depend on %s (%s), which is built later" % (a, fa, b, fb)
            if rooms[fb] == rooms[fa]:
                return "%s (%s) may not depend on %s (%s), its neighbour on the same floor" % (a, fa, b, fb)
            return None
        if floor_of(fa) is None or floor_of(fb) is None:
            return None  # reported once per folder below
        if floor_of(fb) > floor_of(fa):
            return "%s (%s) may not depend on %s (%s), which is built later" % (a, ta, b, tb)
        if floor_of(fb) == floor_of(fa):
            return "%s (%s) may not depend on %s (%s), its neighbour on the same floor" % (a, ta, b, tb)
        return None

    for name, lib in sorted(libs.items()):
        if floor_of(lib["folder"]) is None:
            problems.append("%s:1: folder src/%s is not in the order of floors (scripts/check_layering.py)"
                            % (rel(lib["cmake"]), lib["folder"]))
        rooms = ROOMS.get(lib["folder"].split("/")[0])
        if rooms is not None and lib["folder"] not in rooms:
            problems.append("%s:1: folder src/%s is not in the order of its subsystem (ROOMS in "
                            "scripts/check_layering.py)" % (rel(lib["cmake"]), lib["folder"]))
        for dep, line, _ in lib["deps"]:
            if dep in libs:
                why = arrow_problem(name, dep)
                if why:
                    problems.append("%s:%d: %s" % (rel(lib["cmake"]), line, why))

    def reach(name):
        """Libraries whose headers `name` may include: its declared deps and their public deps."""
        seen = set()
        todo = [d for d, _, _ in libs[name]["deps"] if d in libs]
        while todo:
            d = todo.pop()
            if d in seen:
                continue
            seen.add(d)
            todo.extend(x for x, _, private in libs[d]["deps"] if x in libs and not private)
        return seen

    top_folders = {f.split("/")[0] for f in by_folder}
    for name, lib in sorted(libs.items()):
        allowed = reach(name)
        root = os.path.join(src, lib["folder"])
        for dirpath, dirs, files in os.walk(root):
            here = os.path.relpath(dirpath, src).replace(os.sep, "/")
            if here != lib["folder"] and here in by_folder:
                dirs[:] = []
                continue
            dirs.sort()
            for f in sorted(files):
                if not f.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(dirpath, f)
                for n, text in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    inc = m.group(1)
                    parts = inc.split("/")
                    if len(parts) < 2 or parts[0] not in top_folders:
                        continue
                    target = None
                    for k in range(len(parts) - 1, 0, -1):
                        target = by_folder.get("/".join(parts[:k]))
                        if target:
                            break
                    if target is None:
                        problems.append("%s:%d: includes \"%s\", which belongs to no library" % (rel(path), n, inc))
                        continue
                    if target == name:
                        continue
                    why = arrow_problem(name, target)
                    if why:
                        problems.append("%s:%d: includes \"%s\": %s" % (rel(path), n, inc, why))
                    elif target not in allowed:
                        problems.append("%s:%d: includes \"%s\" of %s, which %s does not declare in DEPS (%s)"
                                        % (rel(path), n, inc, target, name, rel(lib["cmake"])))

    for p in problems:
        print(p)
    if problems:
        print("layering: %d problem(s)" % len(problems))
        return 1
    print("layering: %d libraries, arrows and includes in order" % len(libs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
