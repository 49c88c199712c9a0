"""Lists the float32 roundings that the compiler would drop from vectorised code.

GCC 12 simplifies (double)(float)v, where v is a vector of doubles, to v: a
float32 rounding that its vectoriser put into vector form is lost. The block
(straight-line) vectoriser does that as soon as it pairs two recurrence steps,
which is why tools/exact-numerics.flags turns it off. This tool

  1. compiles a two-line case of it with the project's flags, and once more
     without each flag named by --without, and reports which builds lose the
     rounding;
  2. recompiles every translation unit of the extension modules with the
     vectoriser's dumps and lists each narrowing of a vector to float32 that
     the vectoriser widened straight back (the pairs the compiler folds), by
     function. None may be listed with the project's flags.

    python tools/vector_rounding_check.py [--without FLAG]... [--jobs N]

Exit status 1 when the project's own flags lose a rounding, in the case or in
a translation unit. --without shows what a flag protects: with
--without=-fno-tree-slp-vectorize the list holds the places that need it.
Needs cmake and ninja on the path (the venv's), and CXX (default g++).
"""
import argparse
import concurrent.futures
import glob
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CASE = r"""
#include <cstdio>
static inline double step(double prev, double x, double keep, double w) {
    const float e = static_cast<float>(prev * keep + x * w);
    return e;
}
__attribute__((noinline)) void two(double* __restrict a, double* __restrict b, const double* __restrict x,
                                   double keep, double w) {
    for (int q = 0; q < 2; ++q) {
        a[q] = step(a[q], x[q], keep, w);
        b[q] = step(b[q], a[q], keep, w);
    }
}
int main() {
    double a[2] = {100.0, 200.0}, b[2] = {100.0, 200.0}, x[2] = {101.0, 201.0};
    volatile double vw = 0.3;
    const double w = vw;
    two(a, b, x, 1.0 - w, w);
    int lost = 0;
    for (int q = 0; q < 2; ++q) lost += a[q] != double(float(a[q])) || b[q] != double(float(b[q]));
    std::puts(lost ? "lost" : "kept");
    return 0;
}
"""

# A conversion of a whole vector: "x = (vector(2) float) y;" in a dump.
CONVERSION = re.compile(r"^\s*(\S+) = \((?:const )?vector\((\d+)\) (float|double)\) (\S+);")


def numerics_flags():
    return (ROOT / "tools" / "exact-numerics.flags").read_text().split()


def case_result(cxx, flags, work):
    src = Path(work) / "case.cpp"
    src.write_text(CASE)
    exe = Path(work) / "case"
    subprocess.run([cxx, "-std=c++20", "-O3", *flags, str(src), "-o", str(exe)], check=True)
    return subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout.strip()


def compile_commands(build):
    out = subprocess.run(["ninja", "-C", str(build), "-t", "commands"], capture_output=True, text=True,
                         check=True).stdout
    return [shlex.split(c) for c in out.splitlines() if " -c " in c and c.endswith(".cpp")]


def folded_pairs(args, dumps):
    """Compiles one unit with the vectoriser's dumps; returns (function, unit) for each pair."""
    src = args[-1]
    stem = os.path.join(dumps, Path(src).relative_to(ROOT).as_posix().replace("/", "_"))
    args = list(args)
    args[args.index("-o") + 1] = stem + ".o"
    if "-MD" in args:
        i = args.index("-MD")
        del args[i:i + 5]  # -MD -MT target -MF depfile
    args += ["-fdump-tree-vect", "-fdump-tree-slp1", "-fdump-tree-slp2", "-dumpdir", stem + "."]
    subprocess.run(args, check=True, cwd=dumps)
    found = []
    for dump in sorted(glob.glob(stem + ".*t.vect") + glob.glob(stem + ".*t.slp[12]")):
        function, narrowed = None, set()
        with open(dump, errors="replace") as f:
            for line in f:
                if line.startswith(";; Function "):
                    function, narrowed = line[len(";; Function "):].split(" (")[0], set()
                    continue
                m = CONVERSION.match(line)
                if not m:
                    continue
                lhs, _, to, operand = m.groups()
                if to == "float":
                    narrowed.add(lhs)
                elif operand in narrowed:
                    found.append(function)
    return [(fn, Path(src).relative_to(ROOT).as_posix()) for fn in found]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--without", action="append", default=[], metavar="FLAG",
                    help="also (for the case) or only (for the units) build without this numerics flag")
    ap.add_argument("--jobs", type=int, default=2)
    opts = ap.parse_args()
    cxx = os.environ.get("CXX", "g++")
    flags = numerics_flags()
    status = 0
    with tempfile.TemporaryDirectory(prefix="vector-rounding-") as work:
        own = case_result(cxx, flags, work)
        print(f"two paired steps, {cxx} -O3 {' '.join(flags)}: rounding {own}")
        status |= own == "lost"
        for flag in opts.without:
            rest = [f for f in flags if f != flag]
            print(f"two paired steps, without {flag}: rounding {case_result(cxx, rest, work)}")

        build = Path(work) / "build"
        env = dict(os.environ, CXX=shutil.which(cxx) or cxx)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}"], check=True, env=env, stdout=subprocess.DEVNULL)
        commands = [[a for a in c if a not in opts.without] for c in compile_commands(build)]
        dumps = Path(work) / "dumps"
        dumps.mkdir()
        with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
            pairs = [p for r in pool.map(lambda c: folded_pairs(c, str(dumps)), commands) for p in r]
        built = "the project's flags" + "".join(f" without {f}" for f in opts.without)
        print(f"{len(commands)} units built with {built}: {len(pairs)} vector roundings the compiler drops")
        for fn, unit in sorted(set(pairs)):
            print(f"  {unit}: {fn} ({pairs.count((fn, unit))})")
        if pairs and not opts.without:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
