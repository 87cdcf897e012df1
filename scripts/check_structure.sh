#!/usr/bin/env bash
# Checks the source tree's structure (not its tests, not its format):
#  - no file includes from a layer above its own. The layers are the libraries of the top
#    CMakeLists.txt in the order they are declared (platform, basictools, ipc, the model files of
#    updatemanager/src, network, scanner, install, the rest of updatemanager/src), then updater/;
#    tools/ and tests/ may include anything, and nothing else may include them;
#  - no Linux-only interface outside platform/, tools/ and tests/: only platform/ knows that this
#    is not macOS.
# Prints each finding as "file:line: what" and exits 1 when there is any.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$root" <<'PYTHON'
import os
import re
import sys

root = sys.argv[1]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".mm")
FREE_FOLDERS = ("tools", "tests")
FENCE_FREE_FOLDERS = ("platform", "tools", "tests")

# Names and headers of interfaces that Linux has and macOS lacks.
LINUX_ONLY = [
    r"\bpipe2\b", r"\baccept4\b", r"\bdup3\b", r"\bSOCK_CLOEXEC\b", r"\bSOCK_NONBLOCK\b",
    r"\bSO_PEERCRED\b", r"\bucred\b", r"\bMSG_NOSIGNAL\b", r"\bprctl\b", r"\bPR_SET_\w+",
    r"\bgettid\b", r"\bSYS_gettid\b", r"\bepoll_\w+", r"\binotify_\w+", r"\bO_PATH\b",
    r"\bO_TMPFILE\b", r"\bunshare\b", r"\bsetns\b", r"\bmemfd_create\b", r"\beventfd\b",
    r"\bsignalfd\b", r"\btimerfd_\w+", r"\bclose_range\b", r"\bclosefrom\b", r"\b\w+_closefrom_np\b",
    r"\bumount2\b",
    r"#\s*include\s*<linux/", r"#\s*include\s*<sys/(prctl|epoll|inotify|eventfd|signalfd|timerfd|"
    r"sendfile|syscall|mount|sysinfo|vfs|statfs)\.h>",
]
LINUX_ONLY_RE = re.compile("|".join(LINUX_ONLY))
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_top_layers():
    """[(name, folder, stems or None, excluded stems)] in declaration order."""
    text = open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8").read()
    text = re.sub(r"#[^\n]*", "", text)
    variables = {}
    for name, value in re.findall(r"\bset\(\s*(\w+)\s+([^)]*)\)", text):
        variables[name] = value.split()

    def expand(words):
        result = []
        for word in words:
            match = re.fullmatch(r"\$\{(\w+)\}", word)
            result.extend(variables.get(match.group(1), []) if match else [word])
        return result

    layers = []
    for name, body in re.findall(r"\bzandrel_library\(\s*(\w+)\s+([^)]*)\)", text):
        words = body.split()
        folder = words[words.index("DIR") + 1]
        sections = {"FILES": [], "EXCLUDE": []}
        current = None
        for word in words:
            if word in ("DIR", "FILES", "EXCLUDE", "DEPS"):
                current = word
            elif current in sections:
                sections[current].append(word)
        files = set(expand(sections["FILES"])) or None
        layers.append((name.replace("zandrel_", ""), folder, files, set(expand(sections["EXCLUDE"]))))
    layers.append(("updater", "updater", None, set()))
    return layers


LAYERS = read_top_layers()


def candidate_layers(folder, stem):
    """Indexes of the layers that may hold a file of that stem directly in folder or below it; the
    deepest folder wins (updatemanager/src/network over updatemanager/src)."""
    found = []
    for index, (_, layer_folder, files, excluded) in enumerate(LAYERS):
        if folder != layer_folder and not folder.startswith(layer_folder + "/"):
            continue
        if folder == layer_folder and ((files is not None and stem not in files) or stem in excluded):
            continue
        found.append(index)
    if not found:
        return []
    deepest = max(len(LAYERS[index][1]) for index in found)
    return [index for index in found if len(LAYERS[index][1]) == deepest]


def layer_of(path):
    """Index of the layer that holds the root-relative path, "free" for tools/ and tests/, None
    for anything else (build files, scripts). A header stands with the source file of its stem; in
    a folder that holds two layers, a header without one is named in the FILES of its layer like a
    source file."""
    if path.split("/", 1)[0] in FREE_FOLDERS:
        return "free"
    folder, name = os.path.split(path)
    layers = candidate_layers(folder, os.path.splitext(name)[0])
    return layers[0] if layers else None


def strip_comments(text, blank_literals=False):
    """The text with comments blanked (line ends kept), and the insides of string and character
    literals too when blank_literals is set."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            while i < n and text[i] != "\n":
                i += 1
        elif c == "/" and i + 1 < n and text[i + 1] == "*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            literal = text[i:j + 1]
            out.append(c + " " * (len(literal) - 2) + literal[-1] if blank_literals and len(literal) > 1 else literal)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def sources():
    for folder, subfolders, files in os.walk(root):
        relative = os.path.relpath(folder, root)
        subfolders[:] = sorted(s for s in subfolders
                               if not s.startswith(".") and not (relative == "." and s.startswith("build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(relative, name))


def resolve(including, included):
    """The root-relative path of a quoted include, or None when it is not one of ours."""
    for candidate in (os.path.join(os.path.dirname(including), included), included):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def layer_name(index):
    return "tools/tests" if index == "free" else LAYERS[index][0]


findings = []
for path in sources():
    own = layer_of(path)
    if own is None or own == "free":
        continue
    text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
    lines = strip_comments(text).split("\n")
    code = strip_comments(text, blank_literals=True).split("\n")
    fenced = path.split("/", 1)[0] not in FENCE_FREE_FOLDERS
    for number, (line, code_line) in enumerate(zip(lines, code), 1):
        match = INCLUDE_RE.match(line)
        if match:
            target = resolve(path, match.group(1))
            theirs = layer_of(target) if target else None
            if theirs is not None and (theirs == "free" or theirs > own):
                findings.append(f"{path}:{number}: includes {target}: layer {layer_name(theirs)} is above "
                                f"layer {layer_name(own)}")
        if fenced:
            found = LINUX_ONLY_RE.search(line if line.lstrip().startswith("#") else code_line)
            if found:
                findings.append(f"{path}:{number}: Linux-only interface '{found.group(0).strip()}' "
                                f"outside platform/, tools/ and tests/")

for finding in findings:
    print(finding)
if findings:
    print(f"check_structure: {len(findings)} finding(s)")
    sys.exit(1)
print("check_structure: layers and platform fence hold")
PYTHON
