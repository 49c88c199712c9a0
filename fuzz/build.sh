#!/usr/bin/env bash
# Builds the libFuzzer target for the buffer-format checker with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, installing clang and its
# fuzzer runtime from the Debian packages when they are missing (as root, as
# CI runs).
#
#   fuzz/build.sh [build directory]      (default: build/fuzz)
# Prints the path of the fuzzer binary.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/fuzz}

runtime_present() {
    command -v clang++ >/dev/null &&
        [ -n "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a | grep /)" ] &&
        [ -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]
}

if ! runtime_present; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >&2
    apt-get install -y -qq --no-install-recommends clang >&2
    major=$(clang++ -dumpversion | cut -d. -f1)
    apt-get install -y -qq --no-install-recommends "libclang-rt-${major}-dev" >&2 || true
    runtime_present || { echo "clang's libFuzzer runtime is not available" >&2; exit 1; }
fi

mkdir -p "$out"
read -ra numerics < tools/exact-numerics.flags
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer "${numerics[@]}" -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Isrc fuzz/buffer_format_fuzz.cpp src/kernels/buffer_format.cpp \
    -o "$out/buffer_format_fuzz" >&2
echo "$out/buffer_format_fuzz"
