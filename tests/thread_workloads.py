"""Workloads for test_threads.py. Each runs in a subprocess of its own, so
that a crash fails one test instead of the whole run; a failed check raises
AssertionError, which ends the subprocess with a non-zero status."""
import builtins
import sys
import threading
import time
import traceback

import pandas as pd

import skorvin
from helpers import SELECTOR, RecordingPandas

CATEGORIES = ("品类", "渠道", SELECTOR, "时段")


def frames(seed):
    """Small training and test frames; `seed` makes each thread's data its own."""
    users = [5720, 26393, 80, 10001, 71129]
    weeks = ["5-6", "1-2", "3-4"]
    rows = range(6 + seed)
    table = {
        "用户标识": [users[(i * (seed + 1)) % 5] for i in rows],
        "品类": ["ab"[(i + seed) % 2] for i in rows],
        "渠道": ["xyz"[(i * seed) % 3] for i in rows],
        SELECTOR: [weeks[(i + seed) % 3] for i in rows],
        "时段": [str((i + seed) % 4) for i in rows],
    }
    whole = pd.DataFrame(table)
    return whole.iloc[: 4 + seed].reset_index(drop=True), whole.iloc[4 + seed:].reset_index(drop=True)


INSIDE = set()  # threads now inside FE_skorvin
OVERLAPS = []  # how many were inside, seen by each aggregation


def yielding_sum(values):
    """An aggregation that lets other threads run in the middle."""
    OVERLAPS.append(len(INSIDE))
    time.sleep(0)
    total = 0
    for v in values:
        time.sleep(0)
        total += v
    return total


class LineSink:
    """sys.stdout for many threads: gathers each thread's text into lines."""

    def __init__(self):
        self.lock = threading.Lock()
        self.partial = {}
        self.lines = []  # (thread id, line)

    def write(self, text):
        me = threading.get_ident()
        with self.lock:
            pending = self.partial.get(me, "") + text
            *whole, rest = pending.split("\n")
            self.lines.extend((me, line) for line in whole)
            self.partial[me] = rest
        return len(text)

    def flush(self):
        pass


def module_lines(error):
    return [e.lineno for e in traceback.extract_tb(error.__traceback__) if e.filename == "skorvin"]


def run_together(workers):
    workers = list(workers)
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def concurrent_calls(threads=4, calls=3):
    F = skorvin.FE_skorvin
    inputs = [frames(seed) + (["用户标识"], CATEGORIES[seed % 4]) for seed in range(threads)]
    sink = LineSink()
    real_stdout, sys.stdout = sys.stdout, sink
    try:
        serial = [F(train, test, keys, col, None, yielding_sum) for train, test, keys, col in inputs]
        sink.lines.clear()
        results = {}
        errors = []
        start = threading.Barrier(threads)

        def work(seed):
            try:
                start.wait()
                made = []
                for _ in range(calls):
                    INSIDE.add(threading.get_ident())
                    made.append(F(*inputs[seed], None, yielding_sum))
                    INSIDE.discard(threading.get_ident())
                    time.sleep(0.001)
                results[seed] = (made, threading.get_ident())
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        run_together(threading.Thread(target=work, args=(seed,)) for seed in range(threads))
    finally:
        sys.stdout = real_stdout
    assert errors == [], errors
    # The calls did overlap: aggregations ran while other threads were inside.
    assert max(OVERLAPS) > 1, OVERLAPS
    for seed, (frames_made, ident) in results.items():
        for frame in frames_made:
            assert frame.equals(serial[seed]) and list(frame.columns) == list(serial[seed].columns)
        train, test, keys, col = inputs[seed]
        echo = str((keys, col, None, yielding_sum))
        assert [line for who, line in sink.lines if who == ident] == [echo] * calls
    assert len(sink.lines) == threads * calls
    assert all(rest == "" for rest in sink.partial.values())
    print("ok")


def first_calls_from_many_threads(threads=6):
    """The print cache and the cached __defaults__ are filled once, also
    when the first calls and the first reads race."""
    F = skorvin.FE_skorvin
    train, test = frames(0)
    table = skorvin.predict_df
    print_refs = sys.getrefcount(builtins.print)
    table_refs = sys.getrefcount(table)
    sink = LineSink()
    start = threading.Barrier(threads)
    errors = []
    defaults = []

    def work():
        try:
            start.wait()
            defaults.append(F.__defaults__)
            F(train, test, ["用户标识"], "品类")
        except BaseException as error:
            errors.append(error)

    real_stdout, sys.stdout = sys.stdout, sink
    try:
        run_together(threading.Thread(target=work) for _ in range(threads))
    finally:
        sys.stdout = real_stdout
    assert errors == [], errors
    assert len(sink.lines) == threads
    assert sys.getrefcount(builtins.print) - print_refs == 1
    assert len(defaults) == threads and all(d is defaults[0] for d in defaults)
    assert defaults[0] == (None, "sum", table) and defaults[0][2] is table
    assert sys.getrefcount(table) - table_refs == 1  # the one cached tuple
    print("ok")


def reentrant_op():
    F = skorvin.FE_skorvin
    outer_train, outer_test = frames(1)
    inner_train, inner_test = frames(2)
    sink = LineSink()
    inner_results = []
    stacks = []
    armed = []

    def op(values):
        if armed and not inner_results:
            inner_results.append(F(inner_train, inner_test, ["用户标识"], "渠道"))
            stacks.append([f.f_code.co_name for f in _frames(sys._getframe())])
        return values.sum()

    real_stdout, sys.stdout = sys.stdout, sink
    try:
        expected_outer = F(outer_train, outer_test, ["用户标识"], SELECTOR, None, op)
        expected_inner = F(inner_train, inner_test, ["用户标识"], "渠道")
        sink.lines.clear()
        armed.append(True)
        outer = F(outer_train, outer_test, ["用户标识"], SELECTOR, None, op)
    finally:
        sys.stdout = real_stdout
    assert outer.equals(expected_outer) and list(outer.columns) == list(expected_outer.columns)
    assert inner_results[0].equals(expected_inner)
    assert [line for _, line in sink.lines] == [
        str((["用户标识"], SELECTOR, None, op)),
        str((["用户标识"], "渠道", None, "sum")),
    ]
    # pandas runs op with the caller of FE_skorvin as the next frame up.
    names = stacks[0]
    assert "FE_skorvin" not in names and "skorvin.FE_skorvin" not in names
    assert names[-2:] == ["reentrant_op", "<module>"], names
    print("ok")


def _frames(frame):
    while frame is not None:
        yield frame
        frame = frame.f_back


def fetched(recorder):
    """The names the module fetched from a RecordingPandas, in order."""
    return [entry[1] for entry in recorder.log if entry[0] == "getattr"]


def pd_rebound_mid_call():
    F = skorvin.FE_skorvin
    train, test = frames(1)
    real = skorvin.pd
    recorder = RecordingPandas()
    armed = []

    def op(values):
        if armed:
            skorvin.pd = recorder  # while pivot_table runs
        return values.sum()

    real_stdout, sys.stdout = sys.stdout, LineSink()
    try:
        expected = F(train, test, ["用户标识"], SELECTOR, None, op)
        armed.append(True)
        during = F(train, test, ["用户标识"], SELECTOR, None, op)
        fetched_during = fetched(recorder)
        armed.clear()
        after = F(train, test, ["用户标识"], SELECTOR, None, op)
        fetched_after = fetched(recorder)[len(fetched_during):]
    finally:
        skorvin.pd = real
        sys.stdout = real_stdout
    # pd was read for concat and pivot_table before op ran; the merge of the
    # same call reads it again and finds the new binding.
    assert fetched_during == ["merge"]
    assert fetched_after == ["concat", "pivot_table", "merge"]
    assert during.equals(expected) and after.equals(expected)
    print("ok")


def uid_rebound_mid_call():
    F = skorvin.FE_skorvin
    train, test = frames(1)
    real_uid = skorvin.uid

    def op(values):
        skorvin.uid = "品类"  # while pivot_table runs
        return values.sum()

    real_stdout, sys.stdout = sys.stdout, LineSink()
    try:
        expected = F(train, test, ["用户标识"], SELECTOR)
        outcomes = []
        for call_op in (op, "sum"):
            try:
                F(train, test, ["用户标识"], SELECTOR, None, call_op)
            except KeyError as error:
                outcomes.append((error.args, module_lines(error)))
        skorvin.uid = real_uid
        restored = F(train, test, ["用户标识"], SELECTOR)
    finally:
        skorvin.uid = real_uid
        sys.stdout = real_stdout
    # The merge of the very call that rebound uid, and the next call, look
    # for the new column name, which predict_df lacks.
    assert outcomes == [(("品类",), [2230]), (("品类",), [2230])], outcomes
    assert restored.equals(expected)
    print("ok")


def op_empties_the_keyword_dict():
    """F(**d) hands the function d itself; op clears d, which then held the
    only references to the frames and the keys list."""
    import gc
    import weakref

    class Keys(list):  # a list that can be watched by a weak reference
        pass

    def arguments():
        train, test = frames(1)
        return dict(train=train, test=test, keys=Keys(["用户标识"]), col=SELECTOR, val=None)

    armed = []

    def op(values):
        if armed:
            kwargs.clear()
            gc.collect()
        return values.sum()

    real_stdout, sys.stdout = sys.stdout, LineSink()
    try:
        expected = skorvin.FE_skorvin(**arguments(), op=op)
        kwargs = arguments()
        kwargs["op"] = op
        watch = [weakref.ref(kwargs[k]) for k in ("train", "test", "keys")]
        armed.append(True)
        result = skorvin.FE_skorvin(**kwargs)
    finally:
        sys.stdout = real_stdout
    assert kwargs == {}
    assert result.equals(expected) and list(result.columns) == list(expected.columns)
    assert [w() for w in watch] == [None, None, None]  # released once the call was over
    print("ok")


def op_reenters_without_end():
    """Each level adds its own traceback entry; the interpreter recovers."""
    train, test = frames(1)

    def op(values):
        return skorvin.FE_skorvin(train, test, ["用户标识"], "品类", None, op)

    sink = LineSink()
    real_stdout, sys.stdout = sys.stdout, sink
    try:
        try:
            skorvin.FE_skorvin(train, test, ["用户标识"], "品类", None, op)
        except RecursionError as error:
            lines = module_lines(error)
        else:
            raise AssertionError("no RecursionError")
        after = skorvin.FE_skorvin(*frames(1), ["用户标识"], "品类")
    finally:
        sys.stdout = real_stdout
    # One entry per call that got into the body, each of which wrote its
    # echo line, except perhaps the innermost, if its print hit the limit.
    echoed = len(sink.lines) - 1
    assert echoed >= 10 and echoed <= len(lines) <= echoed + 1, (echoed, len(lines))
    assert set(lines) <= {2212, 2215, 2218, 2225}, set(lines)
    assert list(after.columns) == ["用户标识", "品类_values_a_sum", "品类_values_b_sum"]
    print("ok")
