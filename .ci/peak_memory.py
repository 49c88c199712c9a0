"""Runs a command and reports the peak resident memory of its process tree
(the largest single process: the command itself or any process it waited
for); exits with the command's status, or 1 when the peak passes the limit.

    python .ci/peak_memory.py --limit-mib 2048 -- python -m pytest
"""
import argparse
import os
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limit-mib", type=float, required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command given")
    child = subprocess.Popen(command)
    # wait4 gives the child's own usage, whose ru_maxrss (KiB on Linux) is the
    # larger of its own peak and that of every descendant it waited for.
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss / 1024
    print(f"peak resident memory of `{' '.join(command)}`: {peak:.0f} MiB (limit {args.limit_mib:.0f} MiB)",
          flush=True)
    if child.returncode != 0:
        return child.returncode if child.returncode > 0 else 1
    if peak > args.limit_mib:
        print(f"peak resident memory {peak:.0f} MiB passes the limit of {args.limit_mib:.0f} MiB", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
