#!/usr/bin/env bash
# Builds the bare-loop modules into benchmarks/bare/build; prints that path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$(command -v "${PYTHON:-python}")" >/dev/null
cmake --build "$here/build" >/dev/null
echo "$here/build"
