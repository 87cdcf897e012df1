#!/usr/bin/env bash
# Writes the seed archives of the zip fuzz target into tests/fuzz/corpus/zip with the zip tool and
# Python's zipfile: small, of fixed dates, one for each layout that the reader meets. Run it again
# only to change the seeds; the archives are committed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/tests/fuzz/corpus/zip"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -rf "$out"
mkdir -p "$out" "$stage/Product.app/Contents/MacOS"
cd "$stage"
printf '<plist/>\n' >Product.app/Contents/Info.plist
for _ in 1 2 3 4 5 6 7 8; do printf 'read me, read me, read me\n'; done >Product.app/Contents/readme.txt
printf '#!/bin/sh\nexit 0\n' >Product.app/Contents/MacOS/run
chmod 755 Product.app/Contents/MacOS/run
ln -s Contents/MacOS/run Product.app/run
find . -exec touch -h -d '2020-01-01 00:00:00' {} +
# -X leaves out the extra fields of owners and times, so that each seed stays small.
zip -q -X -r -y "$out/plain.zip" Product.app
zip -q -X -r -y -0 "$out/stored.zip" Product.app
# Sizes after the data, in a descriptor: forced, and as written to a pipe (neither takes links).
zip -q -X -r -fd "$out/descriptors.zip" Product.app/Contents
zip -q -X -r - Product.app/Contents | cat >"$out/streamed.zip"
# Zip64: the end records of zip -fz, and Python's forced zip64 headers and descriptors.
zip -q -X -r -y -fz "$out/zip64.zip" Product.app
printf 'an archive comment\n' | zip -q -X -r -y -z "$out/comment.zip" Product.app
python3 - "$out" <<'PYTHON'
import sys
import zipfile

out = sys.argv[1]
date = (2020, 1, 1, 0, 0, 0)
with zipfile.ZipFile(f"{out}/empty.zip", "w"):
    pass
with zipfile.ZipFile(f"{out}/zip64-python.zip", "w", zipfile.ZIP_DEFLATED) as archive:
    for name, data in (("Info.plist", b"<plist/>\n"), ("MacOS/run", b"#!/bin/sh\nexit 0\n")):
        with archive.open(zipfile.ZipInfo(name, date), "w", force_zip64=True) as entry:
            entry.write(data)


class Pipe:
    """A file that cannot seek, so that zipfile writes the sizes after the data."""

    def __init__(self, path):
        self.file = open(path, "wb")

    def write(self, data):
        return self.file.write(data)

    def flush(self):
        self.file.flush()

    def close(self):
        self.file.close()


pipe = Pipe(f"{out}/streamed-python.zip")
with zipfile.ZipFile(pipe, "w", zipfile.ZIP_DEFLATED) as archive:
    archive.writestr(zipfile.ZipInfo("readme.txt", date), b"read me\n" * 8)
pipe.close()
PYTHON
ls -l "$out"
