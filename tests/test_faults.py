"""Exhausted memory: every allocation that start-up, a call of FE_skorvin or
the first read of its defaults makes on its own behalf is failed in turn.

Each sweep runs in a fresh interpreter with the allocator wrapper of the
test-only extension. A start-up that succeeds sets the module's process-wide
state for good, so when a failure is swallowed by the interpreter (interning
does that) and start-up succeeds anyway, the sweep goes on with a fresh copy
of the shared object, whose state is its own.
"""
import json
import os
import textwrap

import pytest

from helpers import run_python

STARTUP_ORDER = [1, 2, 3, 5] + list(range(7, 2207)) + [6, 2208, 2209, 2211]
STATEMENT_LINES = set(STARTUP_ORDER)
BODY_LINES = {2211, 2212, 2213, 2214, 2215, 2217, 2218, 2219, 2220, 2222, 2225, 2226, 2228,
              2230, 2231, 2232}

COMMON = r"""
import ctypes, gc, json, os, shutil, sys, traceback
import pandas
import skorvin_testing as native

origin = os.environ["SKORVIN_SO"]
copies = os.environ["COPIES"]
saved_path = sys.path[:]
junk = None


def fresh_copy(epoch):
    path = os.path.join(copies, "skorvin_%d.so" % epoch)
    shutil.copy(origin, path)
    ctypes.PyDLL(path)
    return path


def drain():
    # CPython hands out tuples, lists and dicts from free lists without
    # asking the allocator; holding fresh ones empties those lists.
    global junk
    junk = None
    sys.path = saved_path[:]
    junk = ([[] for _ in range(100)], [{} for _ in range(100)], [{i: i} for i in range(100)],
            [(i,) for i in range(2100)], [(i, i) for i in range(2100)],
            [(i, i, i) for i in range(2100)], [(i,) * 10 for i in range(2100)])


def entries(error):
    return [(f.name, f.lineno) for f in traceback.extract_tb(error.__traceback__)
            if f.filename == "skorvin"]
"""

STARTUP_SWEEP = COMMON + r"""
gc.disable()
runs, swallowed = [], []
n, epoch = 1, 0
path = fresh_copy(epoch)
while True:
    drain()
    try:
        module = native.init_armed(path, n)
    except BaseException as error:
        seen, fired = native.last_armed()
        runs.append({"n": n, "fired": fired, "type": type(error).__name__,
                     "entries": entries(error), "in_table": "skorvin" in sys.modules,
                     "path_added": len(sys.path) - len(saved_path)})
        del error
        n += 1
        if n % 500 == 0:
            gc.collect()
        continue
    seen, fired = native.last_armed()
    assert module.predict_df.shape == (2200, 2) and callable(module.FE_skorvin)
    del sys.modules["skorvin"]
    if seen < n:
        break
    swallowed.append(n)
    n += 1
    epoch += 1
    path = fresh_copy(epoch)
table = module.predict_df
print(json.dumps({
    "runs": runs, "swallowed": swallowed,
    "table": [table.shape, list(table.columns), table.iloc[0].tolist(), table.iloc[-1].tolist()],
    "defaults_ok": module.FE_skorvin.__defaults__[2] is table,
}))
"""

CALL_SWEEP = COMMON + r"""
import io, contextlib
import pandas.testing
path = fresh_copy(0)
module = native.init_armed(path, 0)
f = module.FE_skorvin
train = pandas.DataFrame({"用户标识": [5720, 5720, 7], "星期几-行为类型": ["5-6", "1-2", "5-6"],
                          "c": ["x", "y", "x"]})
test = pandas.DataFrame({"用户标识": [26393, 8], "星期几-行为类型": ["1-2", "5-6"],
                         "c": ["y", "y"]})
cases = {
    "override": ((train, test, ["用户标识"], "星期几-行为类型"), {}),
    "plain": ((train, test), {"keys": ["用户标识"], "col": "c", "op": "count"}),
}
quiet = io.StringIO()


def call(args, kwargs, n=0):
    with contextlib.redirect_stdout(quiet):
        if n:
            return native.call_armed(path, n, f, args, kwargs)
        return f(*args, **kwargs)


report = {}
for name, (args, kwargs) in cases.items():
    expected = call(args, kwargs)
    call(args, kwargs)
    watched = list(args) + list(kwargs.values()) + [module.predict_df]
    runs = []
    n = 1
    while True:
        gc.collect()
        # The type attribute cache keeps references to names pandas looked up.
        sys._clear_type_cache()
        drain()
        counts = [sys.getrefcount(o) for o in watched]
        try:
            result = call(args, kwargs, n)
            error = None
        except BaseException as e:
            error = e
        seen, fired = native.last_armed()
        run = {"n": n, "fired": fired}
        if error is not None:
            run.update(type=type(error).__name__, entries=entries(error))
            error = None
        else:
            pandas.testing.assert_frame_equal(result, expected)
            result = None
        # pandas leaves cycles that hold its arguments until they are collected.
        gc.collect()
        sys._clear_type_cache()
        after = [sys.getrefcount(o) for o in watched]
        run["counts_changed"] = [(i, b - a) for i, (a, b) in enumerate(zip(counts, after)) if a != b]
        pandas.testing.assert_frame_equal(call(args, kwargs), expected)
        runs.append(run)
        if seen < n:
            break
        n += 1
    report[name] = runs

reads = []
n = 1
while True:
    drain()
    try:
        value = native.call_armed(path, n, getattr, (f, "__defaults__"))
    except BaseException as error:
        cached = [o for o in gc.get_referents(f) if type(o) is tuple]
        reads.append({"n": n, "type": type(error).__name__, "entries": entries(error),
                      "cached": len(cached)})
        del error
        n += 1
        continue
    seen, fired = native.last_armed()
    reads.append({"n": n, "fired": fired})
    if seen < n:
        break
    n += 1
report["defaults"] = reads
report["defaults_value"] = value[:2] == (None, "sum") and value[2] is module.predict_df
print(json.dumps(report))
"""


def sweep(native, so_env, copies, script):
    done = run_python(script, first_on_path=[os.path.dirname(native.__file__)],
                      env=dict(so_env, COPIES=str(copies)))
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def first_seen(lines):
    order = []
    for line in lines:
        if line not in order:
            order.append(line)
    return order


@pytest.fixture(scope="module")
def startup(native, so_env, tmp_path_factory):
    return sweep(native, so_env, tmp_path_factory.mktemp("copies"), STARTUP_SWEEP)


def test_startup_sweep_fails_cleanly_at_every_allocation(startup):
    runs = startup["runs"]
    assert len(runs) > 6000
    assert all(run["fired"] and run["type"] == "MemoryError" for run in runs)
    # Before the module object exists a failure has no entry; after that,
    # exactly one, at a statement line.
    counts = [len(run["entries"]) for run in runs]
    first = counts.index(1)
    assert set(counts[:first]) == {0} and set(counts[first:]) == {1}
    assert all(run["entries"][0][0] == "init skorvin" for run in runs[first:])
    assert all(run["entries"][0][1] in STATEMENT_LINES for run in runs[first:])
    # The entry made in the module table goes with the failed module.
    assert not any(run["in_table"] for run in runs)


def test_startup_sweep_follows_the_statement_order(startup):
    lines = [run["entries"][0][1] for run in startup["runs"] if run["entries"]]
    reached = first_seen(lines)
    assert reached == [line for line in STARTUP_ORDER if line in reached]
    # Free lists keep lines 2, 3 and 5 from always reaching the allocator;
    # every row, the outer list and the function object do.
    assert set(range(7, 2207)) | {1, 6, 2208, 2209, 2211} <= set(reached)


def test_startup_after_the_sweep_gives_the_normal_module(startup):
    shape, columns, first_row, last_row = startup["table"]
    assert shape == [2200, 2] and columns == ["用户标识", "predict"]
    assert first_row == [5720, 0] and last_row == [33659, 0]
    assert startup["defaults_ok"]
    # A failed start-up appends "../" only once it got past line 3.
    for run in startup["runs"]:
        line = run["entries"][0][1] if run["entries"] else 1
        assert run["path_added"] == (0 if line in (1, 2, 3) else 1)


@pytest.fixture(scope="module")
def calls(native, so_env, tmp_path_factory):
    return sweep(native, so_env, tmp_path_factory.mktemp("copies"), CALL_SWEEP)


@pytest.mark.parametrize("case", ["override", "plain"])
def test_call_sweep_fails_cleanly_at_every_allocation(calls, case):
    runs = calls[case]
    failed = [run for run in runs if "type" in run]
    assert len(failed) > 20
    for run in failed:
        assert run["type"] == "MemoryError", run
        assert len(run["entries"]) == 1, run
        name, line = run["entries"][0]
        assert name == "skorvin.FE_skorvin" and line in BODY_LINES, run
    # Where the interpreter swallowed the failure and the call succeeded, the
    # interpreter's own state may keep a reference (Py_ReprLeave keeps the
    # object it could not remove from its list); every other run, failed
    # ones included, leaves the arguments' reference counts as they were.
    swallowed = [run for run in runs if run["fired"] and "type" not in run]
    assert [run for run in runs if run["counts_changed"] and run not in swallowed] == []
    assert not runs[-1]["fired"]


def test_call_sweep_reaches_the_statements(calls):
    lines = {run["entries"][0][1] for case in ("override", "plain") for run in calls[case]
             if "entries" in run}
    # Lines 2219 and 2230 to 2232 make only tuples, dicts and bound methods,
    # which mostly come from free lists that the call itself refills, so
    # they are not always reached.
    assert {2212, 2213, 2215, 2218, 2220, 2222, 2225, 2226} - lines == set()


def test_first_defaults_read_without_memory(calls):
    reads = calls["defaults"]
    assert [read["n"] for read in reads] == [1, 2, 3]
    for read in reads[:2]:
        assert read["type"] == "MemoryError"
        assert read["entries"] == [["skorvin.__defaults__", 2211]]
        assert read["cached"] == 0
    assert not reads[-1]["fired"]
    assert calls["defaults_value"]


# A start-up with a pre-existing module-table entry: no run may replace it.
# Past line 1 start-up does not look at the table again, so the sweep ends
# at the first run that fails later.
KEPT_ENTRY_SWEEP = COMMON + r"""
gc.disable()
sentinel = object()
runs, replaced = 0, []
n, epoch = 1, 0
path = fresh_copy(epoch)
while True:
    drain()
    sys.modules["skorvin"] = sentinel
    try:
        native.init_armed(path, n)
    except BaseException as error:
        lines = [line for _, line in entries(error)]
        del error
    else:
        lines = None
    runs += 1
    if sys.modules.get("skorvin") is not sentinel:
        replaced.append(n)
    seen, fired = native.last_armed()
    if lines is None:
        if seen < n:
            break
        epoch += 1
        path = fresh_copy(epoch)
    elif lines not in ([], [1]):
        break
    n += 1
print(json.dumps({"runs": runs, "replaced": replaced}))
"""


def test_startup_sweep_keeps_an_existing_module_table_entry(native, so_env, tmp_path):
    report = sweep(native, so_env, tmp_path, KEPT_ENTRY_SWEEP)
    assert report["runs"] > 2000
    assert report["replaced"] == []


# A failure whose traceback entry cannot be made: the entry is left out and
# the failure's own exception stands. The failing stand-in has the fixture
# fail the nth allocation after it, n = 1, 2, ... until the entry is made;
# each run is the first in a fresh copy, whose traceback code is not cached.
ENTRY_LEFT_OUT = COMMON + r"""
import contextlib, io
quiet = io.StringIO()
FAULT

def attempt(epoch, later):
    path = fresh_copy(epoch)
    target = start(path)
    drain()
    plan[:] = [later]
    try:
        with contextlib.redirect_stdout(quiet):
            run(path, target)
    except BaseException as error:
        return [type(error).__name__, str(error), entries(error), native.last_armed()[1]]
    return ["no failure"]

runs = []
while not runs or runs[-1][-1] is True:
    runs.append(attempt(len(runs), len(runs) + 1))
print(json.dumps({"runs": runs}))
"""

ENTRY_FAULTS = {
    "start-up": ("""
        plan = pandas.plan

        def start(path):
            return None

        def run(path, target):
            native.init_armed(path, 0)
        """, ["RuntimeError", "DataFrame refused"], ["init skorvin", 2208]),
    "call": ("""
        train = pandas.DataFrame({"k": [1], "c": ["x"]})
        plan = []

        class StandIn:
            def __getattr__(self, name):
                native.fail_later(plan[0])
                raise RuntimeError("concat refused")

        def start(path):
            module = native.init_armed(path, 0)
            module.pd = StandIn()
            return module.FE_skorvin

        def run(path, target):
            native.call_armed(path, 0, target, (train, train, ["k"], "c"))
        """, ["RuntimeError", "concat refused"], ["skorvin.FE_skorvin", 2215]),
}

FAILING_DATA_FRAME = """
import skorvin_testing

plan = []

class DataFrame:
    def __init__(self, rows):
        skorvin_testing.fail_later(plan[0])
        raise RuntimeError("DataFrame refused")
"""


@pytest.mark.parametrize("case", list(ENTRY_FAULTS))
def test_failed_traceback_entry_keeps_the_exception(native, fake_pandas, so_env, tmp_path, case):
    fault, error, entry = ENTRY_FAULTS[case]
    first_on_path = [os.path.dirname(native.__file__)]
    if case == "start-up":
        first_on_path.insert(0, fake_pandas(FAILING_DATA_FRAME))
    done = run_python(ENTRY_LEFT_OUT.replace("FAULT", textwrap.dedent(fault)),
                      first_on_path=first_on_path, env=dict(so_env, COPIES=str(tmp_path)))
    assert done.returncode == 0, done.stderr[-3000:]
    runs = json.loads(done.stdout.splitlines()[-1])["runs"]
    *left_out, made = runs
    assert left_out and all(run == error + [[], True] for run in left_out), runs
    assert made == error + [[entry], False]


# A function taken from a start-up that failed at line 2211 (a key planted in
# the module's globals takes it from the collector, then makes the binding
# fail) lives on while later start-ups fail at each allocation in turn: no
# failed run may leave a shared object that the function reads empty. Its
# calls go through the fetch of print (first with no print in builtins, so
# that each call fetches it again), the builtins fallback of a lookup and the
# merge with the table.
TAKEN_FUNCTION = COMMON + r"""
import builtins, contextlib, io
from helpers import SELECTOR, UID, take_function_at_binding
path = fresh_copy(0)
taken = take_function_at_binding()
try:
    native.init_armed(path, 0)
except RuntimeError:
    pass
f, = taken
real_print = builtins.print
train = pandas.DataFrame({"k": [1], "c": ["x"]})
users = pandas.DataFrame({UID: [5720], SELECTOR: ["5-6"]})
quiet = io.StringIO()


def outcome(*args):
    try:
        with contextlib.redirect_stdout(quiet):
            return f(*args).to_dict("list")
    except Exception as error:
        return [type(error).__name__, str(error), entries(error)]


def unprinted():
    del builtins.print
    try:
        return outcome(train, train, ["k"], "c")
    finally:
        builtins.print = real_print


def printed():
    uid = f.__globals__.pop("uid")
    try:
        missing = outcome(users, users, [UID], SELECTOR)
    finally:
        f.__globals__["uid"] = uid
    return [outcome(train, train, ["k"], "c"), outcome(users, users, [UID], SELECTOR), missing]


def after_later_failed_start_ups(probe):
    seen = []
    for n in range(1, 121):
        drain()
        try:
            native.init_armed(path, n)
        except MemoryError:
            seen.append(probe())
        else:
            break
    return seen


report = dict(unprinted=unprinted())
report["unprinted_later"] = after_later_failed_start_ups(unprinted)
report["printed"] = printed()
report["printed_later"] = after_later_failed_start_ups(printed)
print(json.dumps(report))
"""


def test_function_of_a_failed_start_up_outlives_later_failed_ones(native, so_env, tmp_path):
    report = sweep(native, so_env, tmp_path, TAKEN_FUNCTION)
    assert report["unprinted"] == [
        "AttributeError", "module 'builtins' has no attribute 'print'", [["skorvin.FE_skorvin", 2212]]
    ]
    assert report["printed"] == [
        {"k": [1], "c_values_x_sum": [2]},
        {"用户标识": [5720], "星期几-行为类型_values_5-6_sum": [0]},
        ["NameError", "name 'uid' is not defined", [["skorvin.FE_skorvin", 2230]]],
    ]
    assert report["unprinted_later"] == [report["unprinted"]] * 120
    assert report["printed_later"] == [report["printed"]] * 120
