"""Runs a command and reports the peak resident memory of the largest single
process of its tree (the command itself or any process it waited for, such
as pytest-xdist's workers, whose controller waits for them), and the peak of
the whole tree's resident memory together, sampled twice a second; exits with
the command's status, or 1 when the largest single process passes the limit.

    python .ci/peak_memory.py --limit-mib 2048 -- python -m pytest -n auto
"""
import argparse
import os
import subprocess
import sys
import threading


def tree_resident(root):
    """Resident bytes of `root` and all its descendants now (Linux /proc)."""
    children, resident = {}, {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/statm") as f:
                resident[int(pid)] = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(pid))
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += resident.get(pid, 0)
        todo += children.get(pid, [])
    return total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limit-mib", type=float, required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command given")
    child = subprocess.Popen(command)
    tree_peak, done = [0], threading.Event()

    def sample():
        while not done.wait(0.5):
            tree_peak[0] = max(tree_peak[0], tree_resident(child.pid))

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    # wait4 gives the child's own usage, whose ru_maxrss (KiB on Linux) is the
    # larger of its own peak and that of every descendant it waited for.
    _, status, usage = os.wait4(child.pid, 0)
    done.set()
    sampler.join()
    child.returncode = os.waitstatus_to_exitcode(status)
    peak = usage.ru_maxrss / 1024
    print(f"peak resident memory of `{' '.join(command)}`: {peak:.0f} MiB in its largest process "
          f"(limit {args.limit_mib:.0f} MiB), {tree_peak[0] / 2**20:.0f} MiB in all its processes together",
          flush=True)
    if child.returncode != 0:
        return child.returncode if child.returncode > 0 else 1
    if peak > args.limit_mib:
        print(f"peak resident memory {peak:.0f} MiB passes the limit of {args.limit_mib:.0f} MiB", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
