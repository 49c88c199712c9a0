"""Turns the measurements of run.py into results.md, the headline table and
the plot."""
from __future__ import annotations

import datetime
import os
import platform
import subprocess
from pathlib import Path

import numpy as np

import peers

ROOT = Path(__file__).resolve().parent.parent

# Each target: (row label, contender, kind, n, threshold, description).
# kind "bound": kestrun time / contender time must be at most threshold;
# kind "speedup": contender time / kestrun time must be at least threshold.
TARGETS = [
    ("ewma", "bare loop", "bound", 10**6, 1.1, "`ewma` within 1.1× of its bare loop"),
    ("ema2", "bare loop", "bound", 10**6, 1.1, "`ema2` within 1.1× of its bare loop"),
    ("range_filter", "bare loop", "bound", 10**6, 1.1, "`range_filter` within 1.1× of its bare loop"),
    ("tema3", "bare ewma loop", "bound", 10**6, 1.3, "`tema3` within 1.3× of one bare `ewma` loop"),
    ("halftrend", "literal", "speedup", 10**5, 300, "`halftrend` ≥ 300× faster than literal, n = 10^5"),
    ("halftrend", "literal", "speedup", 10**6, 300, "`halftrend` ≥ 300× faster than literal, n = 10^6"),
    ("ema", "literal", "speedup", 10**6, 50, "`ema` ≥ 50× faster than literal"),
    ("range_size", "literal", "speedup", 10**6, 50, "`range_size` ≥ 50× faster than literal"),
    ("dalvorex_swing", "literal", "speedup", 10**6, 50, "`dalvorex_swing` ≥ 50× faster than literal"),
    ("halftrend", "numba fused loop", "speedup", 10**5, 1.5,
     "`halftrend` ≥ 1.5× faster than the fused numba loop, n = 10^5"),
    ("halftrend", "numba fused loop", "speedup", 10**6, 1.5,
     "`halftrend` ≥ 1.5× faster than the fused numba loop, n = 10^6"),
    ("halftrend", "bare ewma loop", "bound", 10**6, 3.0, "`halftrend` within 3× of one bare `ewma` loop"),
]

# Slack on the slope of the memory target (peak growth per byte of result),
# for the few bytes of Python objects that grow with n in a traced call.
MEMORY_TOLERANCE = 0.02

# Why a target is missed and what would close it, shown only while it is missed.
EXPLANATIONS = {
    "every fast path within 1.2× of contiguous on strided and reversed input": (
        "`ema` on a strided view must sum each window as `np.dot` sums that view, which is BLAS's strided "
        "dot with its own order and speed (its results differ from the contiguous ones by up to a few ulp, "
        "see docs/reliability.md); a faster gather into a contiguous window would change the bits. The "
        "other functions stay within 1.2×."),
    "`halftrend` within 3× of one bare `ewma` loop": (
        "The bound is one ewma recurrence per bar, which the six averages' chains of the fused pass could "
        "overlap to. The fused halftrend evaluates both branches of every bar and tests for floating-point "
        "conditions on every bar, although a turn happens on few bars."),
    "`halftrend` ≥ 1.5× faster than the fused numba loop, n = 10^5": (
        "The numba loop takes the branch of each bar as it comes (the branches predict well, a turn being "
        "rare), where kestrun's fused pass computes both and tests for floating-point conditions per bar."),
    "`halftrend` ≥ 1.5× faster than the fused numba loop, n = 10^6": "As at n = 10^5.",
    "`range_size` peak extra memory ≤ 2× result + const": (
        "`range_size` keeps all five arrays of its algorithm alive until it returns: `arr_diff_abs`, "
        "`first_ema`, `second_ema`, the result and the temporary `second_ema * range_multiplier`, each n float64. "
        "Dropping each intermediate once it has been used, and scaling into the result natively when `np` is "
        "NumPy's own, brings the peak to 3× (the result, `first_ema` and `second_ema` during the second `ema` "
        "call); 2× needs the second window computed without a separate `first_ema` array, which is possible only "
        "when `ema` is still kestrun's own (one native pass with the same per-window dot products)."),
    "`run_nwe` peak extra memory ≤ 2× result + const": (
        "The memory is scikit-learn's: every call runs GridSearchCV over KernelRidge, whose fits build "
        "n_train × n_train float64 kernel matrices (quadratic in n, against a result of n float32). "
        "kestrun cannot change that without changing the search that the function is defined to run on every "
        "call; its own part is the `run_nwe estimate` row."),
    "`run_nwe estimate` peak extra memory ≤ 2× result + const": (
        "The algorithm allocates two scratch arrays with `np.empty` beside the result, `weights` and `y_pred`, "
        "both n float32 and never returned: 3× the result. Keeping them native when `np` is NumPy's own would "
        "bring it to 1×; the resident column also shows the native per-thread buffers of the estimate "
        "(n doubles for each worker thread)."),
}


# Why a peer beats kestrun, shown for every peer faster than kestrun at 10^6.
FASTER_PEERS = {
    ("ewma", "TA-Lib EMA"): (
        "TA-Lib runs its recurrence in float64 throughout; kestrun's result is defined with a float32 rounding at "
        "every step, so each step's critical path also holds a double→float→double round trip. The bare loop of "
        "the same rounding is as fast as kestrun: this is the cost of the float32 contract, not of overhead."),
    ("ema2", "TA-Lib EMA"): "As for `ewma`: float64 arithmetic without kestrun's per-step float32 rounding.",
    ("tema3", "TA-Lib TEMA"): (
        "As for `ewma`: three float64 recurrences without the per-step float32 rounding that kestrun's result is "
        "defined with; kestrun is at its bare loops."),
    ("ema", "TA-Lib SMA"): (
        "TA-Lib keeps a running sum (constant work per element); kestrun's `ema` is defined as a fresh dot product "
        "of each window with weights 1/period (work proportional to the window), which rounds differently from a "
        "running sum. `np.convolve` computes the same numbers as kestrun, bit for bit, at the same speed."),
    ("ema", "pandas rolling"): (
        "pandas keeps a running sum, like TA-Lib; kestrun computes each window anew, as its result is defined."),
    ("range_size", "pandas rolling ×2"): (
        "pandas keeps running sums for both windows; kestrun computes both windows as fresh dot products, as its "
        "result is defined (the numbers differ in the last bits)."),
    ("range_size", "np.convolve ×2"): (
        "The same numbers by the same method (one dot product per window); the gap is the two extra arrays "
        "kestrun's algorithm keeps (see its memory row)."),
    ("ema", "np.convolve"): "The same numbers by the same method (one dot product per window).",
    ("ema", "numba running sum"): (
        "A running sum, as TA-Lib's: constant work per element against kestrun's dot product of each window. "
        "Its error grows along the series and its numbers are not kestrun's (section \"`ema`: running sum "
        "against the per-window dot product\")."),
    ("range_size", "TA-Lib SMA ×2"): (
        "Two running sums in float64 (TA-Lib's SMA), against kestrun's two windows of fresh dot products, "
        "as its result is defined (the numbers differ in the last bits)."),
    ("range_size", "numba running sums"): "Running sums, as for `ema`: other numbers than kestrun's.",
    ("dalvorex_swing", "numba loops"): (
        "Its range_size uses running sums (other numbers than kestrun's, as for `ema`); its range filter is "
        "kestrun's loop."),
    ("ewma", "numba loop"): "The same loop and rounding as kestrun's; the difference is noise.",
    ("ema2", "numba loop"): "The same loop and rounding as kestrun's; the difference is noise.",
    ("tema3", "numba fused loop"): "The same fused loop and rounding as kestrun's.",
    ("range_filter", "numba loop"): "The same loop as kestrun's.",
}


def sizes_text(n):
    e = int(round(np.log10(n))) if n > 0 else 0
    return f"10^{e}" if 10**e == n else f"{n:,}"


def fmt_time(s):
    if s is None:
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


def fmt_bytes(b):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if abs(b) >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def fmt_ratio(r):
    if r >= 100:
        return f"{r:,.0f}×"
    if r >= 10:
        return f"{r:.1f}×"
    return f"{r:.2f}×"


def progress_line(label, n, timings, roles, seconds):
    """One line per measured size: literal and peers as their time over
    kestrun's, bounds as kestrun's time over theirs (as in the tables)."""
    k = timings["kestrun"].per_call
    parts = [f"{label:<17} n={sizes_text(n):<6} kestrun {fmt_time(k):>9}"]
    for lb, t in timings.items():
        if lb == "kestrun":
            continue
        if t.per_call is None:
            parts.append(f"{lb} skipped")
        elif roles.get(lb) == "bound":
            parts.append(f"kestrun÷{lb} {fmt_ratio(k / t.per_call)}")
        else:
            parts.append(f"{lb} {fmt_ratio(t.per_call / k)}")
    return "  ".join(parts) + f"   ({seconds:.1f} s)"


# ---------------------------------------------------------------- machine

def _cpu_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine(k):
    try:
        usable = len(os.sched_getaffinity(0))
    except AttributeError:
        usable = os.cpu_count()
    return {
        "CPU": _cpu_model(),
        "cores": f"{os.cpu_count()} logical, {usable} usable by this process",
        "system": f"{platform.system()} {platform.release()} {platform.machine()}",
        "Python": platform.python_version(),
        "C++ compiler": _compiler(),
    }


def _compiler():
    try:
        r = subprocess.run(["c++", "--version"], capture_output=True, text=True, timeout=10)
        return r.stdout.splitlines()[0] if r.returncode == 0 and r.stdout else "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def _git_commit():
    try:
        r = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty"],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip() or "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def library_versions(k):
    import sklearn

    out = {
        "kestrun": f"{getattr(k, '__version__', _package_version('kestrun'))} "
                   f"({_where(k.__file__)}, commit {_git_commit()})",
        "NumPy": np.__version__,
        "scikit-learn": sklearn.__version__,
    }
    out.update(peers.versions())
    try:
        import matplotlib

        out["matplotlib"] = matplotlib.__version__
    except ImportError:
        out["matplotlib"] = "not installed"
    return out


def _package_version(name):
    try:
        from importlib.metadata import version

        return version(name)
    except Exception:
        return "not installed as a package"


def _where(path):
    p = Path(path).resolve()
    try:
        return str(p.relative_to(ROOT))
    except ValueError:
        return str(p)


# ---------------------------------------------------------------- evaluation

def _row(data, label, n):
    for r in data["results"]:
        if r.get("label") == label and r.get("n") == n:
            return r
    return None


def evaluate(data):
    """[(description, measured text, status)] for every target."""
    out = []
    for label, contender, kind, n, threshold, text in TARGETS:
        row = _row(data, label, n)
        if row is None:
            missing = any(r.get("label") == label and r.get("missing") for r in data["results"])
            out.append((text, "—", "not built yet" if missing else f"not measured in this run (n = {sizes_text(n)})"))
            continue
        t = row["timings"]
        if contender not in t or t[contender].per_call is None:
            why = t[contender].skipped if contender in t else f"no {contender} in this run"
            out.append((text, "—", f"not measured: {why}"))
            continue
        if kind == "bound":
            value = t[contender].ratios["kestrun"]
            ok = value <= threshold
            measured = f"kestrun ÷ {contender} = {value:.2f}× ({fmt_time(t['kestrun'].per_call)} vs {fmt_time(t[contender].per_call)})"
        else:
            value = t["kestrun"].ratios[contender]
            ok = value >= threshold
            measured = f"{fmt_ratio(value)} faster ({fmt_time(t['kestrun'].per_call)} vs {fmt_time(t[contender].per_call)})"
        out.append((text, measured, "met" if ok else "**missed**"))
    out += section_targets(data)
    for label, (n, peak, size, slope) in memory_verdicts(data).items():
        ratio = peak / size if size else float("inf")
        measured = f"{ratio:.2f}× its result at n = {sizes_text(n)} ({fmt_bytes(peak)} for {fmt_bytes(size)})"
        if slope is None:
            out.append((f"`{label}` peak extra memory ≤ 2× result + const", measured, "not measured (one size only)"))
            continue
        measured += f"; {slope:.2f}× for each further byte of result"
        out.append((f"`{label}` peak extra memory ≤ 2× result + const", measured,
                    "met" if slope <= 2.0 + MEMORY_TOLERANCE else "**missed**"))
    return out


def section_targets(data):
    """[(description, measured text, status)] of the extra sections: the
    layouts table, and each section that reports its own targets (one line
    "met"/"missed" for a section that gives only a verdict)."""
    extra = data.get("extra", {})
    out = []
    if extra.get("layouts"):
        import layouts

        out += layouts.targets(extra["layouts"])
    for name, sec in (extra.get("sections") or {}).items():
        if sec.get("targets"):
            out += [tuple(t) for t in sec["targets"]]
        elif "met" in sec:
            out.append((f"the targets of the `{name}` section", "its section below",
                        "met" if sec["met"] else "**missed**"))
    return out


def memory_verdicts(data):
    """Per function row: (largest n, its peak, its result size, slope), the
    slope being the growth of the peak per byte of result between the two
    largest sizes. "At most 2x the result plus a constant" holds when the
    slope is at most 2, whatever the constant."""
    by_label = {}
    for m in data["memory"]:
        by_label.setdefault(m["label"], []).append(m)
    out = {}
    for label, ms in by_label.items():
        ms.sort(key=lambda m: m["n"])
        last = ms[-1]
        slope = None
        if len(ms) >= 2 and last["result"] > ms[-2]["result"]:
            slope = (last["peak"] - ms[-2]["peak"]) / (last["result"] - ms[-2]["result"])
        out[label] = (last["n"], last["peak"], last["result"], slope)
    return out


# ---------------------------------------------------------------- markdown

def headline(data):
    lines = ["| target (n = 10^6 unless stated) | measured | status |", "|---|---|---|"]
    for text, measured, status in evaluate(data):
        lines.append(f"| {text} | {measured} | {status} |")
    return "\n".join(lines)


def summary_table(data, n=10**6):
    """kestrun and its comparisons at one size: the short table of the README."""
    lines = ["| function | kestrun | bare C++ loop | literal Python | fastest peer (its time ÷ kestrun's) |",
             "|---|---|---|---|---|"]
    for r in data["results"]:
        if r.get("n") != n or r.get("quadratic"):
            continue
        t = r["timings"]
        k = t["kestrun"]
        bound = next((lb for lb in ("bare loop", "bare tema3 loop") if lb in t), None)
        bound_cell = "—"
        if bound and t[bound].per_call is not None:
            bound_cell = f"{fmt_time(t[bound].per_call)} (kestrun ÷ bound {t[bound].ratios['kestrun']:.2f}×)"
        lit = t.get("literal")
        lit_cell = f"{fmt_time(lit.per_call)} ({fmt_ratio(k.ratios['literal'])} slower)" if lit and lit.per_call else "—"
        peer_cells = [(t[lb].per_call, lb) for lb, role in r["roles"].items() if role == "peer" and t[lb].per_call]
        peer_cell = "—"
        if peer_cells:
            p, lb = min(peer_cells)
            peer_cell = f"{lb}: {fmt_time(p)} ({fmt_ratio(k.ratios[lb])})"
        lines.append(f"| `{r['label']}` | {fmt_time(k.per_call)} | {bound_cell} | {lit_cell} | {peer_cell} |")
    return "\n".join(lines)


def faster_peers(data, n=10**6):
    out = []
    for r in data["results"]:
        if r.get("n") != n:
            continue
        t = r["timings"]
        for lb, role in r["roles"].items():
            # Below 0.95: clearly faster, beyond the few per cent of noise between rounds.
            if role == "peer" and t[lb].per_call is not None and t["kestrun"].ratios[lb] < 0.95:
                out.append((r["label"], lb, t["kestrun"].ratios[lb]))
    return out


def readme_section(data):
    """The README's Performance section, from this run's figures."""
    m = data["machine"]
    verdicts = evaluate(data)
    met = [t for t, _, st in verdicts if st == "met"]
    missed = [t for t, _, st in verdicts if "missed" in st]
    unmeasured = [t for t, _, st in verdicts if st not in ("met", "**missed**")]
    lines = [
        "## Performance",
        "",
        f"At n = 10^6 on {m['CPU']} ({m['cores']}); medians over rounds, every ratio measured in the same run",
        "(full tables, memory, versions: [benchmarks/results.md](benchmarks/results.md); time per element against",
        "n: [docs/benchmarks.png](docs/benchmarks.png)):",
        "",
        summary_table(data),
        "",
    ]
    nwe = [r for r in data["results"] if r.get("label") in ("run_nwe", "run_nwe estimate") and not r.get("missing")]
    if nwe:
        big = max(r["n"] for r in nwe)
        whole = next((r for r in nwe if r["label"] == "run_nwe" and r["n"] == big), None)
        est = next((r for r in nwe if r["label"] == "run_nwe estimate" and r["n"] == big), None)
        if whole and est:
            tw, te = whole["timings"], est["timings"]
            search = tw.get("search alone")
            lines += [
                f"`run_nwe` at n = {big:,}: {fmt_time(tw['kestrun'].per_call)} per call; scikit-learn's GridSearchCV "
                f"fit over the same grid, timed alone in the same rounds, takes "
                f"{fmt_time(search.per_call) if search and search.per_call else '—'}"
                + (f" ({tw['kestrun'].ratios['search alone']:.2f}× the call)" if search and search.per_call else "")
                + f"; kestrun's own kernel estimate takes {fmt_time(te['kestrun'].per_call)}"
                + (f", {fmt_ratio(te['kestrun'].ratios['literal'])} faster than its literal version"
                   if te.get("literal") and te["literal"].per_call else "") + ".",
                "",
            ]
    many_rows = [r for r in (data.get("extra", {}).get("many") or {}).get("rows", []) if r["m"] == 400]
    if many_rows:
        top = data["extra"]["many"]["counts"][-1]
        cells = []
        for r in many_rows:
            t = r["timings"]
            parts = [f"{lb.split()[0].replace('pool', 'thread pool')} {t[f'{lb}'].ratios['plain loop']:.2f}×"
                     for lb in (f"pool {top}", f"kestrun_many {top}", f"numba {top}") if t.get(lb) and t[lb].per_call]
            cells.append(f"`{r['name']}` " + ", ".join(parts))
        lines += [f"Many symbols, 400 × 5,000 bars on {top} threads, against the plain loop of kestrun calls: "
                  + "; ".join(cells) + " (results.md: 3,000 symbols, other thread counts, the numba prange peers).",
                  ""]
    sections = section_targets(data)
    if sections:
        lines += ["Further targets: " + "; ".join(
            f"{text}: {measured} ({status})" for text, measured, status in sections) + " (results.md: their sections).",
                  ""]
    lines += [
        "kestrun ÷ bound is kestrun's time over a bare C++ loop of the same recurrence and rounding (1.00× = at the",
        "bound); the other ratios are their time over kestrun's. pandas and TA-Lib compute in float64 and TA-Lib",
        "seeds its averages differently: the same work, not the same numbers.",
        "",
        "Where a peer is faster: "
        + ("; ".join(f"`{lb}` — {peer} ({ratio:.2f}× kestrun's time)" for lb, peer, ratio in faster_peers(data))
           or "none") + ". results.md explains each (in short: TA-Lib works in float64 without kestrun's per-step "
        "float32 rounding, and running sums instead of kestrun's per-window dot products).",
        "",
        f"Targets: {len(met)} of {len(verdicts)} met"
        + (f"; missed: {'; '.join(missed)} (results.md says why and what would close each)" if missed else "")
        + (f"; not measured in this run: {len(unmeasured)}" if unmeasured else "") + ".",
        "",
        "Reproduce (about half an hour; `--quick` takes about a minute):",
        "",
        '    pip install ".[bench]"',
        "    python benchmarks/run.py",
    ]
    return "\n".join(lines)


def function_table(rows):
    labels = []
    for r in rows:
        for lb in r["timings"]:
            if lb != "kestrun" and lb not in labels:
                labels.append(lb)
    head = ["n", "kestrun"] + labels
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for r in rows:
        t = r["timings"]
        k = t["kestrun"]
        per_el = k.per_call / (r["n"] ** 2 if r["quadratic"] else r["n"])
        cells = [sizes_text(r["n"]), f"{fmt_time(k.per_call)} ({per_el * 1e9:.3g} ns/{'n²' if r['quadratic'] else 'el'})"]
        for lb in labels:
            c = t.get(lb)
            if c is None:
                cells.append("")
            elif c.per_call is None:
                cells.append("skipped")
            elif r["roles"][lb] == "bound":
                cells.append(f"{fmt_time(c.per_call)} · kestrun ÷ it {c.ratios['kestrun']:.2f}×")
            else:
                cells.append(f"{fmt_time(c.per_call)} · {fmt_ratio(k.ratios[lb])}")
        lines.append("| " + " | ".join(cells) + " |")
    agree = rows[0]["agreement"]
    cells = ["numbers", "—"] + [agree.get(lb, "") for lb in labels]
    lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def markdown(data):
    mode = data["mode"]
    now = data.get("when") or datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    cmd = {"full": "python benchmarks/run.py", "quick": "python benchmarks/run.py --quick",
           "smoke": "python benchmarks/run.py --smoke"}[mode]
    out = [
        "# kestrun benchmarks",
        "",
        f"Generated by `{cmd}` on {now} ({data.get('elapsed', 0):.0f} s)."
        + (" A smoke run: tiny sizes, its times mean nothing." if mode == "smoke" else "")
        + (" A quick run: fewer rounds and sizes, and no literal version beyond what fits in seconds."
           if mode == "quick" else ""),
        "",
        "## Machine and libraries",
        "",
    ]
    for key, value in data["machine"].items():
        out.append(f"- {key}: {value}")
    for key, value in data["versions"].items():
        out.append(f"- {key}: {value}")
    out += ["", "## Targets", "", headline(data), ""]
    missed = [(text, measured) for text, measured, status in evaluate(data) if "missed" in status]
    if missed:
        out += ["Missed targets:", ""]
        for text, measured in missed:
            out.append(f"- {text}: {measured}. {EXPLANATIONS.get(text, 'No explanation recorded yet.')}")
        out.append("")
    out += ["## At n = 10^6", "", summary_table(data), ""]
    faster = faster_peers(data)
    if faster:
        out += ["Where another library is faster than kestrun at n = 10^6 (by more than 5 %):", ""]
        for label, peer, ratio in faster:
            why = FASTER_PEERS.get((label, peer), "No explanation recorded yet.")
            out.append(f"- `{label}`: {peer} takes {ratio:.2f}× kestrun's time. {why}")
        out.append("")
    out += [METHOD, ""]
    labels = []
    for r in data["results"]:
        if r["label"] not in labels:
            labels.append(r["label"])
    for label in labels:
        rows = [r for r in data["results"] if r["label"] == label and not r.get("missing")]
        out += [f"### {label}", ""]
        if not rows:
            out += ["Not in this build of kestrun.", ""]
            continue
        out += [function_table(rows), ""]
        notes = {}
        for r in rows:
            notes.update(r["notes"])
        for lb, note in notes.items():
            out.append(f"- {lb}: {note}")
        if notes:
            out.append("")
    extra = data.get("extra", {})
    if extra.get("fresh"):
        out += [fresh_pages_markdown(extra["fresh"]), ""]
    if extra.get("windows_speed") or extra.get("windows_rounding"):
        import windows

        out += [windows.markdown(extra.get("windows_speed"), extra.get("windows_rounding")), ""]
    if extra.get("many"):
        out += [many_markdown(extra["many"]), ""]
    if extra.get("lock_release"):
        import many

        out += [many.lock_release_markdown(extra["lock_release"]), ""]
    if extra.get("layouts"):
        import layouts

        out += [layouts.markdown(extra["layouts"]), ""]
    for sec in (extra.get("sections") or {}).values():
        if sec.get("markdown"):
            out += [sec["markdown"].rstrip("\n"), ""]
    out += ["## Peak extra memory of each kestrun call", "",
            "Traced with tracemalloc (NumPy reports every array it allocates), as the peak during one call above what",
            "was allocated before it, against the bytes of the arrays the call returns.", "",
            "tracemalloc does not see native scratch memory (C++ containers inside kestrun), so the last column gives",
            "the growth of the resident set's high-water mark during a second call (Linux `VmHWM`, reset before the",
            "call): it counts native memory too, in whole pages, but not memory the allocator reuses.", "",
            "| function | n | result | peak extra (tracemalloc) | peak ÷ result | resident peak growth ÷ result |",
            "|---|---|---|---|---|---|"]
    for m in data["memory"]:
        ratio = f"{m['peak'] / m['result']:.2f}×" if m["result"] else "—"
        res = m.get("resident")
        res_cell = f"{res / m['result']:.2f}× ({fmt_bytes(res)})" if res is not None and m["result"] else "—"
        out.append(f"| {m['label']} | {sizes_text(m['n'])} | {fmt_bytes(m['result'])} | {fmt_bytes(m['peak'])} "
                   f"| {ratio} | {res_cell} |")
    out.append("")
    if data.get("bare_error"):
        out += [f"The bare loops could not be built here: {' '.join(data['bare_error'])}", ""]
    if data["failures"]:
        out += ["## Disagreements", ""] + [f"- {f}" for f in data["failures"]] + [""]
    return "\n".join(out)


METHOD = """## How to read the tables

- The allocator is held warm (glibc's mmap threshold at its 32 MiB maximum and a high trim threshold, set
  with `mallopt` when the run starts): a block freed by one call comes back to the next with its pages
  touched, as it does after a process has warmed up. Blocks above 32 MiB (n = 10^7 and more) are fresh
  mappings on every call. What a process gets without that setting, and on fresh pages, is in the
  section "Default allocator and fresh pages".
- Every figure is a median over rounds; in each round all contenders of one row are timed back to back in a
  rotating order, and every ratio is the median of the per-round ratios, so ratios hold even where absolute
  times drift. Contenders slower than a fraction of a second per call are timed a few times on their own.
- kestrun's cell: time per call and time per element (per n² for `run_nwe`).
- bare loop: the same recurrence with the same rounding as a plain C++ loop over contiguous buffers
  (`benchmarks/bare/`), with its result allocated by `np.empty` like kestrun's; "kestrun ÷ it" is how far
  kestrun is above this lower bound (1.00× = at the bound).
- literal and peers: "N×" is their time divided by kestrun's (how many times slower they are; below 1× they
  are faster).
- literal: the algorithm written straight down in Python/NumPy, as the tests' reference versions are;
  skipped at sizes where one call would take minutes.
- Peers: pandas (`ewm(..., adjust=False).mean()`, `rolling(p).mean()`), NumPy (`np.convolve`) and TA-Lib
  (`EMA`, `TEMA`, `SMA`). pandas and TA-Lib compute in float64, and TA-Lib seeds its averages with the mean of
  the first `period` samples (NaN before), where kestrun seeds with the first sample: the same work, not the
  same numbers. Inputs are wrapped or converted (a `pd.Series`, a float64 copy for TA-Lib) before timing.
  No other library's HalfTrend, range filter or kernel smoother is used.
- The "numbers" row compares each contender's result with kestrun's at the smallest size: "identical" means
  equal bit for bit (NaN equal to NaN); otherwise the largest relative difference where both are finite.
- `run_nwe` runs a grid search on every call, which dominates its time; "search alone" is scikit-learn's
  GridSearchCV fit over the same grid by itself. The two are sampled one call each in rotating rounds and
  their ratio is the median of the per-round ratios (a report that timed each on its own, a few calls in a
  block, once showed the search alone above the whole call). Both run with BLAS held to one thread
  (threadpoolctl): a BLAS pool of every core on a machine whose other cores are busy made the fits' times
  vary by several times from call to call, so that no second run reproduced them. "run_nwe estimate" rebinds `kestrun.GridSearchCV` to a stand-in with a fixed alpha of 0.5,
  which leaves kestrun's own kernel estimate and trailing mean; its literal and bare rows do the same.
  kestrun runs the estimate on its own thread pool (all usable cores); the bare loops run on one thread.
- The input is a random walk (float64, or float32 for the float32 functions); `ewma` uses alpha 0.1,
  `ema2`/`tema3` length 19 (the same weight), `ema` and `range_size` window 20 with multiplier 3.5,
  `halftrend` its defaults, `run_nwe` an (n, 2) float32 matrix of the series and scaled time."""


# ---------------------------------------------------------------- plot

def plot(data, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return
    labels = []
    for r in data["results"]:
        if not r.get("missing") and r["label"] not in labels:
            labels.append(r["label"])
    if not labels:
        return
    cols = 3
    rows_n = (len(labels) + cols - 1) // cols
    fig, axes = plt.subplots(rows_n, cols, figsize=(5.2 * cols, 3.9 * rows_n), squeeze=False)
    for ax, label in zip(axes.flat, labels):
        rows = [r for r in data["results"] if r["label"] == label and not r.get("missing")]
        quadratic = rows[0]["quadratic"]
        series = {}
        for r in rows:
            work = r["n"] ** 2 if quadratic else r["n"]
            for lb, t in r["timings"].items():
                if t.per_call is not None:
                    series.setdefault(lb, []).append((r["n"], t.per_call / work * 1e9))
        for lb, pts in series.items():
            xs, ys = zip(*pts)
            style = dict(lw=2.4, color="black", zorder=5) if lb == "kestrun" else dict(lw=1.3, marker="o", ms=3)
            if rows[0]["roles"].get(lb) == "bound":
                style["ls"] = "--"
            ax.plot(xs, ys, label=lb, **style)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_title(label)
        ax.set_xlabel("n")
        ax.set_ylabel("ns per n²" if quadratic else "ns per element")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for ax in list(axes.flat)[len(labels):]:
        ax.axis("off")
    fig.suptitle(f"kestrun: time per element against n ({data['machine']['CPU']}, lower is better)")
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    plt.close(fig)


# ---------------------------------------------------------------- extra tables

def fresh_pages_markdown(rows):
    lines = [
        "## Default allocator and fresh pages", "",
        "The tables above are warm figures: the result of one call is freed before the next, and the allocator,",
        "held warm, hands the next call the same pages, already touched. A user's process gets what its own",
        "history gives, and on this machine every first touch of a freshly mapped page costs microseconds. Each",
        "function is timed here in a child process of its own, three ways, one after the other:", "",
        "- default allocator: glibc as a fresh process has it (its thresholds grow with the blocks this one",
        "  function frees, so a call whose blocks add up to more than twice the largest one is trimmed and gets",
        "  fresh pages again on every call);",
        "- warm: both thresholds held high with `mallopt` (as in the tables above), every block reused with its",
        "  pages touched;",
        "- fresh pages: the mmap threshold held at glibc's initial 128 KiB, every block of 128 KiB or more a fresh",
        "  mapping, as for a first call or for results that are kept.", "",
        "NumPy asks the kernel for transparent huge pages for blocks of 4 MiB or more (`madvise`), and the first",
        "touch of a fresh huge page clears all of its 2 MiB: the cost shows from n = 10^6 on (4 MB of float32),",
        "not at 10^5, where a call's blocks are a few hundred KiB of ordinary pages.", "",
        "| function | n | default allocator | warm | fresh pages | default ÷ warm | bare loop: default / warm / fresh "
        "| literal ÷ kestrun: default / warm / fresh |",
        "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        d, w, f = r["default"], r["warm"], r["fresh"]
        bare = next((lb for lb in ("bare loop", "bare tema3 kernel") if lb in w), None)
        bare_cell = f"{fmt_time(d[bare])} / {fmt_time(w[bare])} / {fmt_time(f[bare])}" if bare else "—"
        lit_cell = (" / ".join(fmt_ratio(x["literal"] / x["kestrun"]) for x in (d, w, f)) if "literal" in w else "—")
        lines.append(f"| `{r['label']}` | {sizes_text(r['n'])} | {fmt_time(d['kestrun'])} | {fmt_time(w['kestrun'])} "
                     f"| {fmt_time(f['kestrun'])} | {d['kestrun'] / w['kestrun']:.2f}× | {bare_cell} | {lit_cell} |")
    return "\n".join(lines)


def many_markdown(d):
    counts = d["counts"]
    lines = [
        "## Many symbols", "",
        f"One function over a universe of series (one row per symbol, float32 for `halftrend` and `tema3`,",
        f"float64 for the range family), on 1 to {counts[-1]} threads ({d['usable']} cores usable by this process;",
        "at most 8 are used). Each cell is the time of the whole universe and, after the dot, the plain loop's",
        "time ÷ that time (above 1×: faster than the plain loop).", "",
        "- plain loop: `[kestrun.f(*row) for row in rows]` on the calling thread;",
        "- ThreadPoolExecutor: `list(pool.map(...))` of the same calls, the pool made before timing;",
        "- kestrun_many: the batch engine, one call for the universe with `threads=t`"
        + ("" if d["many"] else " (not importable in this build: no figures)") + ";",
        f"- numba prange: a `prange` loop over the rows of numba kernels written by us (numba {d['numba']}), "
        "`numba.set_num_threads(t)`; its tema3 and range filter give kestrun's numbers, its dalvorex_swing uses "
        "running sums (other roundings)"
        + ("" if d["numba_halftrend"] else "; no halftrend peer over rows is available") + ";",
        "- numba prange, dot products: `dalvorex_swing` with one dot product per window, as kestrun computes its",
        "  averages, in place of running sums: the same work as kestrun's (numba's `np.dot` is SciPy's BLAS, so the",
        "  last bits may differ).", ""]
    dot = any(lb.startswith("numba dot") for r in d["rows"] for lb in r["timings"])
    lines += ["| function | symbols × bars | plain loop | threads | ThreadPoolExecutor | kestrun_many | numba prange |"
              + (" numba prange, dot products |" if dot else ""),
              "|---|---|---|---|---|---|---|" + ("---|" if dot else "")]
    for r in d["rows"]:
        t = r["timings"]
        plain = t["plain loop"].per_call
        first = True
        for c in counts:
            cells = []
            for prefix in ("pool", "kestrun_many", "numba") + (("numba dot",) if dot else ()):
                x = t.get(f"{prefix} {c}")
                cells.append(f"{fmt_time(x.per_call)} · {x.ratios['plain loop']:.2f}×" if x and x.per_call else "—")
            head = (f"`{r['name']}`", f"{r['m']:,} × {r['n']:,}", fmt_time(plain)) if first else ("", "", "")
            lines.append("| " + " | ".join(head + (str(c),) + tuple(cells)) + " |")
            first = False
    lines += ["", *many_targets(d)]
    differs = sorted({f"{r['name']} ({lb})" for r in d["rows"] for lb, a in r["agreement"].items() if a != "identical"})
    lines += ["", "Every result of the thread pool and of kestrun_many is compared with the plain loop's, bit for bit"
              + (f"; differing: {', '.join(differs)} (numba's running sums round otherwise)." if differs else
                 ": all identical."),
              "", "`np.sort` is NumPy's own loop, which releases the lock: on rows of 5000 values a call lasts tens of",
              "microseconds, and the hand-off of the lock and the allocation with it held leave threads little to",
              "gain; the kestrun rows at 5000 bars are to be read beside it."]
    return "\n".join(lines)


def many_targets(d):
    """The many-symbols targets, at the largest thread count measured."""
    top = d["counts"][-1]
    out = [f"Targets, at {top} threads (the largest count measured here):", ""]
    for r in d["rows"]:
        t = r["timings"]
        if r["name"] == "np.sort":
            continue
        batch, numba_t, pool = t.get(f"kestrun_many {top}"), t.get(f"numba {top}"), t.get(f"pool {top}")
        shape = f"{r['m']:,} × {r['n']:,}"
        if r["n"] >= 10**5 and pool is not None and r["name"] in ("halftrend", "tema3", "dalvorex_swing"):
            x = pool.ratios["plain loop"]
            out.append(f"- `{r['name']}` {shape}, ThreadPoolExecutor ≥ 4× the plain loop: {x:.2f}× "
                       f"({'met' if x >= 4 else '**missed**'})")
        if r.get("what") == "all" and r["name"] in ("halftrend", "tema3", "dalvorex_swing"):
            if batch is None:
                out.append(f"- `{r['name']}` {shape}, kestrun_many ≥ 5× the plain loop and ≥ numba prange: "
                           "not measured (kestrun_many is not importable)")
                continue
            x = batch.ratios["plain loop"]
            ok = x >= 5
            text = f"{x:.2f}× the plain loop"
            if numba_t is not None:
                y = batch.ratios[f"numba {top}"]
                ok = ok and y >= 1
                text += f", {y:.2f}× numba prange"
            dot_t = t.get(f"numba dot {top}")
            if dot_t is not None and dot_t.per_call:
                text += f" ({batch.ratios[f'numba dot {top}']:.2f}× its peer with kestrun's dot products)"
            out.append(f"- `{r['name']}` {shape}, kestrun_many ≥ 5× the plain loop and ≥ numba prange: {text} "
                       f"({'met' if ok else '**missed**'})")
    return out


def update_readme(path, section):
    """Replaces the README's Performance section (from its heading to the
    next heading of the same level) with `section`; False when the README
    has no such section."""
    text = path.read_text()
    start = text.find("\n## Performance\n")
    if start < 0:
        return False
    end = text.find("\n## ", start + 1)
    end = len(text) if end < 0 else end
    path.write_text(text[:start + 1] + section.rstrip("\n") + "\n" + text[end:])
    return True
