"""Benchmark: skorvin against the same statements in pure Python
(bench/peer_skorvin.py) and against the bare pandas calls.

Sides are interleaved within every repetition, in a rotating order, so that
drift of the machine hits all of them alike; ratios are taken per
repetition and summarised by their median and quartiles. Where timing
cannot tell the sides apart, instruction counts under callgrind decide.

    python bench/run.py            # full run, writes bench/RESULTS.md
    python bench/run.py --quick    # few repetitions, for trying changes

Not part of CI.
"""
import contextlib
import gc
import io
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "RESULTS.md")

SELECTOR = "星期几-行为类型"
OTHER = "商品类别"
UID = "用户标识"
KEYS = [UID]

QUICK = "--quick" in sys.argv
IMPORT_RUNS = 6 if QUICK else 40
CALL_REPS = {100: 5, 10000: 3, 1000000: 2} if QUICK else {100: 60, 10000: 40, 1000000: 15}
MEMORY_ROUNDS = 1 if QUICK else 2
MICRO_REPEAT = 5 if QUICK else 21
MICRO_NUMBER = 20000
INSTRUCTION_REPS = 1 if QUICK else 5
# Each tolerance goes with the measurements that chose it, printed in
# RESULTS.md.
TOLERANCE = 0.10
TOLERANCE_REASON = (
    "in five runs on this shared machine the median ratio of identical pandas work "
    "(peer / bare) strayed up to 7.5 % from 1.00, and its 95 % bootstrap interval "
    "reached ±11 % on the 1,000,000-row rows")
INSTRUCTION_TOLERANCE = 0.001
INSTRUCTION_TOLERANCE_REASON = (
    "the medians moved by up to 0.05 % between runs and single counts of one call "
    "spread by up to 0.08 % (dict probes that depend on object addresses)")
COLS = (SELECTOR, OTHER)
INSTRUCTION_SIZES = (100, 10000)


def python_env(path):
    env = dict(os.environ)
    env["PYTHONPATH"] = path
    env["PYTHONIOENCODING"] = "utf-8"
    env.pop("PYTHONSTARTUP", None)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


# Each side imports from a path that holds only itself.
SIDE_PATH = {"skorvin": ROOT, "peer_skorvin": HERE}


# ---------------------------------------------------------------- input data

def make_frames(n, seed=20240601):
    """Train and test halves of n stacked rows: users partly from the built-in
    table (so the merge finds labels) and partly not, 42 weekday-behaviour
    values including "5-6", and 12 product categories."""
    import numpy as np
    import pandas as pd

    import peer_skorvin

    table_ids = peer_skorvin.predict_df[UID].values
    rng = np.random.RandomState(seed)
    n_users = min(max(n // 20, 5), 20000)
    known = min(n_users // 2, len(table_ids))
    users = np.concatenate([rng.choice(table_ids, known, replace=False),
                            100000 + np.arange(n_users - known)])
    weekday_type = np.array(["%d-%d" % (d, b) for d in range(1, 8) for b in range(1, 7)],
                            dtype=object)
    category = np.array(["类别%02d" % i for i in range(12)], dtype=object)
    frame = pd.DataFrame({
        UID: rng.choice(users, n),
        SELECTOR: weekday_type[rng.randint(0, len(weekday_type), n)],
        OTHER: category[rng.randint(0, len(category), n)],
    })
    half = n // 2
    return frame.iloc[:half].reset_index(drop=True), frame.iloc[half:].reset_index(drop=True)


# ------------------------------------------------------------------- sides

def side_call(side, train, test, col):
    """One call of a side as a function without arguments, so that the
    timer and callgrind wrap exactly the same work on every side."""
    import pandas as pd
    import skorvin
    import peer_skorvin

    keys = KEYS
    if side == "skorvin":
        f = skorvin.FE_skorvin
        return lambda: f(train, test, keys, col)
    if side == "peer":
        f = peer_skorvin.FE_skorvin
        return lambda: f(train, test, keys, col)
    predict_df = peer_skorvin.predict_df
    uid = UID

    def bare():
        # The statements of the function body inlined, without the print.
        cols_sel = keys if col in keys else keys + [col]
        df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
        df["values"] = 1
        df = pd.pivot_table(df, index=keys, values=["values"], columns=[col],
                            aggfunc="sum", fill_value=0)
        df.columns = [str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + "sum" for c in df]
        df.reset_index(inplace=True)
        if col == "星期几-行为类型":
            df = pd.merge(df, predict_df, on=uid, how="left")
            df["星期几-行为类型_values_5-6_sum"] = df["predict"]
            df = df.drop("predict", axis=1)
        return df
    return bare


def run_side(side, train, test, col):
    """One call of a side, timed; the printed line goes to a StringIO on
    every side alike."""
    call = side_call(side, train, test, col)
    with contextlib.redirect_stdout(io.StringIO()):
        t0 = time.perf_counter()
        df = call()
        t1 = time.perf_counter()
    return t1 - t0, df


SIDES = ("skorvin", "peer", "bare")


# --------------------------------------------------------------- statistics

def quartiles(xs):
    xs = sorted(xs)
    if len(xs) == 1:
        return xs[0], xs[0], xs[0]
    q = statistics.median
    lower = xs[: len(xs) // 2]
    upper = xs[(len(xs) + 1) // 2:]
    return q(lower), q(xs), q(upper)


def ratio_summary(a, b):
    """Per-repetition ratios a[i] / b[i]: (p25, median, p75)."""
    return quartiles([x / y for x, y in zip(a, b)])


def fmt_time(s):
    if s >= 1:
        return "%.3f s" % s
    if s >= 1e-3:
        return "%.2f ms" % (s * 1e3)
    if s >= 1e-6:
        return "%.2f µs" % (s * 1e6)
    return "%.0f ns" % (s * 1e9)


def fmt_ratio(r):
    lo, med, hi = r
    return "%.3f (%.3f–%.3f)" % (med, lo, hi)


# ------------------------------------------------------------- child modes

IMPORT_CHILD = r"""
import sys, time
import pandas
c0 = time.process_time()
t0 = time.perf_counter()
import {mod} as m
t1 = time.perf_counter()
c1 = time.process_time()
f = m.FE_skorvin
t2 = time.perf_counter()
d = f.__defaults__
t3 = time.perf_counter()
print(t1 - t0, t3 - t2, c1 - c0)
"""


def import_once(mod):
    out = subprocess.run([sys.executable, "-c", IMPORT_CHILD.format(mod=mod)],
                         env=python_env(SIDE_PATH[mod]), stdout=subprocess.PIPE,
                         check=True, universal_newlines=True).stdout.split()
    return float(out[0]), float(out[1]), float(out[2])


def memory_child(side, col):
    """Peak memory of one 1,000,000-row call in this fresh process."""
    import tracemalloc

    sys.path[:0] = [ROOT, HERE]
    import skorvin  # noqa: F401  (both sides loaded, as in the timing runs)
    import peer_skorvin  # noqa: F401

    train, test = make_frames(1000000)
    gc.collect()
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tracemalloc.start()
    base = tracemalloc.get_traced_memory()[0]
    run_side(side, train, test, col)
    peak = tracemalloc.get_traced_memory()[1] - base
    tracemalloc.stop()
    rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(peak, rss_after * 1024, (rss_after - rss_before) * 1024)


def memory_once(side, col):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-child", side, col],
                         env=python_env(""), stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout.split()
    return int(out[0]), int(out[1]), int(out[2])


# -------------------------------------------------------------- the parts

def bench_import(log):
    # The peer's .pyc is written before anything is measured.
    import_once("peer_skorvin")
    import_once("skorvin")
    times = {"skorvin": [], "peer_skorvin": []}
    first_defaults = {"skorvin": [], "peer_skorvin": []}
    cpu = {"skorvin": [], "peer_skorvin": []}
    for i in range(IMPORT_RUNS):
        order = ("skorvin", "peer_skorvin") if i % 2 == 0 else ("peer_skorvin", "skorvin")
        for mod in order:
            t, d, c = import_once(mod)
            times[mod].append(t)
            first_defaults[mod].append(d)
            cpu[mod].append(c)
    log("import beyond pandas: skorvin %s, peer %s" % (
        fmt_time(statistics.median(times["skorvin"])),
        fmt_time(statistics.median(times["peer_skorvin"]))))
    return times, first_defaults, cpu


# Collection runs only inside sys.call_tracing, which nothing else uses.
COUNT_ONLY_CALL_TRACING = "--toggle-collect=_PyEval_CallTracing"

IMPORT_COUNT_CHILD = r"""
import gc, sys
import pandas
gc.collect()
sys.call_tracing(__import__, ({mod!r},))
"""


def callgrind(args, out_file, *options):
    env = python_env(os.pathsep.join(sorted(set(SIDE_PATH.values()))))
    env["PYTHONHASHSEED"] = "0"
    return subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file, *options,
         sys.executable, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        universal_newlines=True)


def finish(run):
    err = run.communicate()[1]
    if run.returncode:
        raise RuntimeError("callgrind run failed:\n" + err)
    return err


def callgrind_child(side, reps):
    """Under callgrind: every counted case is called once to warm up (the
    first call fetches `print`, fills pandas' caches and so on), then reps
    times inside sys.call_tracing, the only function whose run is counted."""
    sys.path[:0] = [ROOT, HERE]
    import skorvin  # noqa: F401  (both sides loaded, as in the timing runs)
    import peer_skorvin  # noqa: F401

    for size in INSTRUCTION_SIZES:
        train, test = make_frames(size)
        for col in COLS:
            call = side_call(side, train, test, col)
            with contextlib.redirect_stdout(io.StringIO()):
                call()
                for _ in range(reps):
                    gc.collect()
                    sys.call_tracing(call, ())


def bench_instructions(log):
    """Instructions counted by callgrind, repeatable where wall time is
    noisy: each module's import after `import pandas`, and calls of each
    side. All runs go in parallel."""
    if not shutil.which("valgrind"):
        return None
    # Writes the peer's .pyc, which the counted import then loads.
    import_once("peer_skorvin")
    imports = {mod: callgrind(["-c", IMPORT_COUNT_CHILD.format(mod=mod)], os.devnull,
                              COUNT_ONLY_CALL_TRACING) for mod in SIDE_PATH}
    tmp = tempfile.mkdtemp()
    try:
        # A dump on every return from sys.call_tracing: one file per counted
        # call, numbered in call order.
        calls = {side: callgrind(
            [os.path.abspath(__file__), "--callgrind-child", side, str(INSTRUCTION_REPS)],
            os.path.join(tmp, side), COUNT_ONLY_CALL_TRACING,
            "--dump-after=_PyEval_CallTracing") for side in SIDES}
        import_counts = {mod: int(re.search(r"Collected : (\d+)", finish(run)).group(1))
                         for mod, run in imports.items()}
        cases = [(size, col) for size in INSTRUCTION_SIZES for col in COLS]
        call_counts = {case: {side: [] for side in SIDES} for case in cases}
        for side, run in calls.items():
            finish(run)
            for i in range(len(cases) * INSTRUCTION_REPS):
                with open(os.path.join(tmp, "%s.%d" % (side, i + 1))) as f:
                    call_counts[cases[i // INSTRUCTION_REPS]][side].append(int(re.search(
                        r"^totals: (\d+)$", f.read(), re.M).group(1)))
    finally:
        shutil.rmtree(tmp)
    log("import beyond pandas, instructions: skorvin %d, peer %d" % (
        import_counts["skorvin"], import_counts["peer_skorvin"]))
    for (size, col), c in call_counts.items():
        log("%9d rows, %s, instructions: skorvin %d, peer %d, bare %d" % (
            size, col, *(statistics.median(c[s]) for s in SIDES)))
    return import_counts, call_counts


def check_same(results, size, col):
    import pandas as pd

    ref = results["peer"]
    for side in ("skorvin", "bare"):
        pd.testing.assert_frame_equal(results[side], ref)
    if col == SELECTOR:
        assert "predict" not in ref.columns and "星期几-行为类型_values_5-6_sum" in ref.columns


def bench_calls(log):
    out = {}
    for size, reps in CALL_REPS.items():
        train, test = make_frames(size)
        for col in COLS:
            # Warm-up: one call per side, whose results must agree.
            results = {side: run_side(side, train, test, col)[1] for side in SIDES}
            check_same(results, size, col)
            del results
            times = {side: [] for side in SIDES}
            for rep in range(reps):
                order = SIDES[rep % 3:] + SIDES[: rep % 3]
                for side in order:
                    gc.collect()
                    t, df = run_side(side, train, test, col)
                    del df
                    times[side].append(t)
            out[(size, col)] = times
            log("%9d rows, %s: skorvin %s, peer %s, bare %s" % (
                size, col, *(fmt_time(statistics.median(times[s])) for s in SIDES)))
        del train, test
    return out


def bench_micro(log):
    """Failing argument binding and the __defaults__ read, per call."""
    import skorvin
    import peer_skorvin

    cases = {
        "bind_fail": (
            "try:\n    f(1, 2, 3)\nexcept TypeError:\n    pass",
            {"skorvin": skorvin.FE_skorvin, "python": peer_skorvin.FE_skorvin},
        ),
        "defaults": (
            "f.__defaults__",
            {"skorvin": skorvin.FE_skorvin, "python": peer_skorvin.FE_skorvin},
        ),
    }
    # The first read fills skorvin's cache; the loop measures what follows.
    skorvin.FE_skorvin.__defaults__
    out = {}
    for name, (stmt, funcs) in cases.items():
        timers = {side: timeit.Timer(stmt, globals={"f": f}) for side, f in funcs.items()}
        empty = timeit.Timer("pass")
        times = {side: [] for side in funcs}
        loop = []
        for rep in range(MICRO_REPEAT):
            sides = list(funcs) if rep % 2 == 0 else list(funcs)[::-1]
            for side in sides:
                times[side].append(timers[side].timeit(MICRO_NUMBER) / MICRO_NUMBER)
            loop.append(empty.timeit(MICRO_NUMBER) / MICRO_NUMBER)
        out[name] = times, statistics.median(loop)
        log("%s: skorvin %s, python %s per call" % (
            name, *(fmt_time(statistics.median(times[s])) for s in funcs)))
    # What the failing call leaves: the traceback entries below the caller's.
    tb_depth = {}
    for side, f in cases["bind_fail"][1].items():
        try:
            f(1, 2, 3)
        except TypeError as e:
            depth, tb = 0, e.__traceback__
            while tb:
                depth, tb = depth + 1, tb.tb_next
            tb_depth[side] = depth - 1
    return out, tb_depth


def bench_memory(log):
    out = {(side, col): [] for side in SIDES for col in COLS}
    for rnd in range(MEMORY_ROUNDS):
        for i, side in enumerate(SIDES[rnd % 3:] + SIDES[: rnd % 3]):
            for col in COLS:
                out[(side, col)].append(memory_once(side, col))
    for (side, col), runs in out.items():
        log("memory %s %s: tracemalloc peak %.1f MiB" % (
            side, col, statistics.median(r[0] for r in runs) / 2 ** 20))
    return out


# ----------------------------------------------------------------- report

def readelf(*args):
    built = os.path.join(ROOT, "skorvin" + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(built):
        return ""
    try:
        return subprocess.run(["readelf", *args, built],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True).stdout
    except OSError:
        return ""


def compile_flags():
    """The flags of the set-up's compile command (the interpreter's own and
    setup.py's), from a dry run of that build; include folders and file
    names are left out."""
    env = dict(os.environ, SKORVIN_WERROR="1")
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(
            [sys.executable, "setup.py", "--dry-run", "build_ext", "--build-lib", scratch,
             "--build-temp", scratch],
            cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            universal_newlines=True)
    for line in done.stdout.splitlines():
        words = line.split()
        if "-c" in words and "-o" in words:
            skip = {words.index("-c"), words.index("-c") + 1, words.index("-o"),
                    words.index("-o") + 1}
            return " ".join(w for i, w in enumerate(words[1:], 1)
                            if i not in skip and not w.startswith("-I"))
    return "?"


def recorded_flags():
    """The code generation options that the compiler recorded in the built
    file's debug information."""
    for line in readelf("--debug-dump=info").splitlines():
        if "DW_AT_producer" in line:
            return line.split("): ", 1)[-1].strip()
    return "?"


def versions():
    import numpy
    import pandas

    comment = readelf("-p", ".comment")
    compiler = " ".join(l.split("]", 1)[1].strip() for l in comment.splitlines()
                        if "]" in l) or "?"
    return {
        "Python": "%s (%s)" % (platform.python_version(), platform.python_implementation()),
        "pandas": pandas.__version__,
        "numpy": numpy.__version__,
        "compiler (skorvin.so .comment)": compiler,
        "build flags (the set-up's compile command)": compile_flags(),
        "code generation (recorded in skorvin.so)": recorded_flags(),
        "CPU cores": str(os.cpu_count()),
        "CPU": cpu_model(),
        "kernel": platform.release(),
    }


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def measured_commit():
    """The commit measured, and whether the worktree differs from it in
    anything but the results file this run rewrites."""
    git = ["git", "-C", ROOT]
    try:
        head = subprocess.run(git + ["rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                              check=True, universal_newlines=True).stdout.strip()
        changes = subprocess.run(
            git + ["status", "--porcelain", "--", ".", ":(exclude)bench/RESULTS.md"],
            stdout=subprocess.PIPE, check=True, universal_newlines=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown (not a git checkout)"
    return "`%s`%s" % (head, " with uncommitted changes" if changes.strip() else "")


def timing_verdict(ratio, decided_by_instructions):
    med = ratio[1]
    if med > 1 + TOLERANCE:
        return "MISSES"
    if med < 1 - TOLERANCE:
        return "holds"
    return "within noise" + ("; instructions decide" if decided_by_instructions else "")


def instruction_verdict(ratio):
    return "holds" if ratio <= 1 + INSTRUCTION_TOLERANCE else "MISSES"


def fmt_count(xs):
    med = statistics.median(xs)
    if len(xs) == 1:
        return "%.3f M" % (med / 1e6)
    return "%.3f M (%.3f–%.3f)" % (med / 1e6, min(xs) / 1e6, max(xs) / 1e6)


def report(commit, imports, instructions, calls, micro, memory, elapsed):
    imp_times, first_defaults, imp_cpu = imports
    micro_out, tb_depth = micro
    imp_counts, call_counts = instructions or (None, {})
    # Peer and bare run the same pandas statements, so their ratio shows the
    # timing noise of this run; repeated counts of one call show the
    # counting noise.
    timing_noise = max(abs(ratio_summary(t["peer"], t["bare"])[1] - 1) for t in calls.values())
    count_noise = max(((max(xs) - min(xs)) / statistics.median(xs)
                       for c in call_counts.values() for xs in c.values() if len(xs) > 1),
                      default=None)
    lines = []
    w = lines.append
    w("# skorvin benchmark")
    w("")
    w("Measured at commit %s." % commit)
    w("")
    paragraphs = (
        "Produced by `bash scripts/bench.sh` (`bench/run.py`); not part of CI. Times are "
        "medians; ratios are the median of per-repetition ratios with the quartiles in "
        "parentheses. All sides ran interleaved in one process (import and memory: "
        "interleaved fresh processes).",
        "Every call passes `keys=[\"%s\"]` and the defaults. *col selector* is "
        "`col=\"%s\"`, the weekday-behaviour column: the call also merges the "
        "built-in prediction table and copies its labels into one column. *col other* "
        "is `col=\"%s\"`, a product-category column with 12 values: the call only "
        "stacks and pivots. The rows come from n / 20 users (5 to 20,000), half of "
        "them (at most 2200) users of the table." % (
            UID, SELECTOR, OTHER),
        "Instruction counts (callgrind) cover only the counted call: each side makes one "
        "warm-up call first, so that first-call costs such as fetching `print` are left "
        "out, then %d counted call%s, whose median is shown with the lowest and highest "
        "count in parentheses. The import count covers `import X` after `import pandas` "
        "and `gc.collect()`." % (INSTRUCTION_REPS, "" if INSTRUCTION_REPS == 1 else "s"),
        "Verdicts, for skorvin / peer ≤ 1.00: a timing row holds when its median ratio is "
        "below %.2f, misses when it is above %.2f, and is *within noise* in between, where "
        "timing cannot show a difference and the instruction-count rows decide. The "
        "timing tolerance is %.0f %% because %s. An instruction-count row holds when the "
        "ratio of median counts is at most %.3f, because %s. The 1,000,000-row calls are "
        "not counted, to keep the run short." % (
            1 - TOLERANCE, 1 + TOLERANCE, TOLERANCE * 100, TOLERANCE_REASON,
            1 + INSTRUCTION_TOLERANCE, INSTRUCTION_TOLERANCE_REASON),
        "Two rows have no ≤ 1.00 target. *report* marks the failing binding: its "
        "ratio is shown but not judged, because the sides do different work there. "
        "skorvin's TypeError carries a traceback entry of its own (`File \"skorvin\", "
        "line 2211, in skorvin.FE_skorvin`), which the module's tracebacks are meant "
        "to show, while a Python function rejects its arguments before its frame "
        "runs and adds none; the row names how many entries each side adds. *(info)* "
        "marks the first `__defaults__` read after import, which happens once per "
        "process (skorvin makes the defaults tuple then and keeps it): it is shown for "
        "information only.",
        "In this run, peer / bare strayed from 1.00 by at most %.1f %% (median of a call "
        "row)%s." % (timing_noise * 100, "" if count_noise is None else
                     "; repeated counts of one call spread by at most %.3f %%"
                     % (count_noise * 100)),
    )
    for text in paragraphs:
        w(textwrap.fill(text, 78, break_on_hyphens=False))
        w("")
    w("| | |")
    w("|---|---|")
    for k, v in versions().items():
        w("| %s | %s |" % (k, v))
    w("| run time | %.0f s |" % elapsed)
    w("")
    w("## Results")
    w("")
    w("| case | reps | skorvin | peer (Python) | bare pandas | skorvin / peer | skorvin / bare | target |")
    w("|---|---|---|---|---|---|---|---|")
    for label, t in (("", imp_times), (", CPU time", imp_cpu)):
        r = ratio_summary(t["skorvin"], t["peer_skorvin"])
        w("| import beyond `import pandas`%s | %d | %s | %s | – | %s | – | ≤ 1.00: %s |" % (
            label, IMPORT_RUNS, fmt_time(statistics.median(t["skorvin"])),
            fmt_time(statistics.median(t["peer_skorvin"])), fmt_ratio(r),
            timing_verdict(r, imp_counts is not None)))
    if imp_counts:
        r = imp_counts["skorvin"] / imp_counts["peer_skorvin"]
        w("| import beyond `import pandas`, instructions | 1 | %s | %s | – | %.4f | – "
          "| ≤ 1.00: %s |" % (fmt_count([imp_counts["skorvin"]]),
                              fmt_count([imp_counts["peer_skorvin"]]), r,
                              instruction_verdict(r)))
    for (size, col), times in calls.items():
        case = "FE_skorvin, %s rows, col %s" % (
            "{:,}".format(size), "selector" if col == SELECTOR else "other")
        counts = call_counts.get((size, col))
        rp = ratio_summary(times["skorvin"], times["peer"])
        rb = ratio_summary(times["skorvin"], times["bare"])
        w("| %s | %d | %s | %s | %s | %s | %s | ≤ 1.00: %s |" % (
            case, len(times["skorvin"]), *(fmt_time(statistics.median(times[s])) for s in SIDES),
            fmt_ratio(rp), fmt_ratio(rb), timing_verdict(rp, counts is not None)))
        if counts:
            med = {s: statistics.median(counts[s]) for s in SIDES}
            r = med["skorvin"] / med["peer"]
            w("| %s, instructions | %d | %s | %s | %s | %.4f | %.4f | ≤ 1.00: %s |" % (
                case, INSTRUCTION_REPS, *(fmt_count(counts[s]) for s in SIDES), r,
                med["skorvin"] / med["bare"], instruction_verdict(r)))
    for name, label in (("bind_fail", "failing binding `f(1, 2, 3)`"),
                        ("defaults", "`__defaults__` read (cached)")):
        t, loop_cost = micro_out[name]
        rr = ratio_summary(t["skorvin"], t["python"])
        target = ("report (skorvin adds %d traceback entry, Python %d)"
                  % (tb_depth["skorvin"], tb_depth["python"])) if name == "bind_fail" \
            else "≤ 1.00: " + timing_verdict(rr, False)
        w("| %s | %d×%d | %s | %s | – | %s | – | %s |" % (
            label, MICRO_REPEAT, MICRO_NUMBER, fmt_time(statistics.median(t["skorvin"])),
            fmt_time(statistics.median(t["python"])), fmt_ratio(rr), target))
    w("| first `__defaults__` read after import | %d | %s | %s | – | %s | – | (info) |" % (
        IMPORT_RUNS, fmt_time(statistics.median(first_defaults["skorvin"])),
        fmt_time(statistics.median(first_defaults["peer_skorvin"])),
        fmt_ratio(ratio_summary(first_defaults["skorvin"], first_defaults["peer_skorvin"]))))
    w("")
    w("Empty `timeit` loop cost per iteration: %s (included in both micro rows)." %
      fmt_time(loop_cost))
    w("")
    w("## Peak memory of one 1,000,000-row call")
    w("")
    w("Fresh process per side and column, %d round(s); tracemalloc peak above the" % MEMORY_ROUNDS)
    w("allocations live before the call (numpy reports its buffers to tracemalloc),")
    w("and the process's ru_maxrss (pandas, both modules and the input frames included).")
    w("")
    w("| side | col | tracemalloc peak | ru_maxrss | ratio to peer (peak) |")
    w("|---|---|---|---|---|")
    for col in COLS:
        peer_peak = statistics.median(r[0] for r in memory[("peer", col)])
        for side in SIDES:
            runs = memory[(side, col)]
            peak = statistics.median(r[0] for r in runs)
            rss = statistics.median(r[1] for r in runs)
            w("| %s | %s | %.1f MiB | %.1f MiB | %.3f |" % (
                side, "selector" if col == SELECTOR else "other", peak / 2 ** 20, rss / 2 ** 20,
                peak / peer_peak))
    text = "\n".join(lines) + "\n"
    with open(RESULTS, "w", encoding="utf-8") as f:
        f.write(text)
    return text


def main():
    if sys.argv[1:2] == ["--memory-child"]:
        return memory_child(sys.argv[2], sys.argv[3])
    if sys.argv[1:2] == ["--callgrind-child"]:
        return callgrind_child(sys.argv[2], int(sys.argv[3]))
    sys.path[:0] = [ROOT, HERE]
    commit = measured_commit()
    start = time.perf_counter()

    def log(msg):
        print("[%5.0f s] %s" % (time.perf_counter() - start, msg), flush=True)

    log("import, %d fresh processes per side" % IMPORT_RUNS)
    imports = bench_import(log)
    log("import and calls, instructions under callgrind")
    instructions = bench_instructions(log)
    log("calls")
    calls = bench_calls(log)
    log("failing binding and __defaults__")
    micro = bench_micro(log)
    log("peak memory, fresh processes")
    memory = bench_memory(log)
    text = report(commit, imports, instructions, calls, micro, memory, time.perf_counter() - start)
    print()
    print(text)
    print("written to", os.path.relpath(RESULTS, os.getcwd()))


if __name__ == "__main__":
    main()
