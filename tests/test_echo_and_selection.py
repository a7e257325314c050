"""The argument line that every call writes, and the columns it selects."""
import io
import json
import sys

import pandas as pd
import pytest

from helpers import SELECTOR, UID


@pytest.fixture
def frames():
    train = pd.DataFrame({"k": [1, 2, 2], "c": ["x", "y", "x"], "v": [3, 4, 5]})
    test = pd.DataFrame({"k": [3], "c": ["y"], "v": [6]})
    return train, test


def echo_of(keys, col, val=None, op="sum"):
    return str((keys, col, val, op)) + "\n"


def total(series):
    return series.sum()


def test_echo_line_for_the_weekday_column(call_fe, skorvin):
    known = int(skorvin.predict_df[UID].iloc[0])
    train = pd.DataFrame({UID: [known], SELECTOR: ["5-6"]})
    test = pd.DataFrame({UID: [known], SELECTOR: ["1-1"]})
    outcome = call_fe(train, test, [UID], SELECTOR)
    assert outcome.error is None
    assert outcome.out == "(['用户标识'], '星期几-行为类型', None, 'sum')\n"


def test_echo_is_written_before_any_pandas_operation(recording_pd, frames, skorvin, monkeypatch):
    stand_in = recording_pd()

    class Stream:
        def write(self, text):
            stand_in.log.append(("write", text))

    monkeypatch.setattr(sys, "stdout", Stream())
    skorvin.FE_skorvin(*frames, ["k"], "c")
    assert stand_in.log[:3] == [
        ("write", "(['k'], 'c', None, 'sum')"),
        ("write", "\n"),
        ("getattr", "concat"),
    ]
    assert [e for e in stand_in.log if e[0] == "write"] == stand_in.log[:2]


@pytest.mark.parametrize(
    "val, op, line",
    [
        ("v", "sum", "(['k'], 'c', 'v', 'sum')\n"),
        (None, "mean", "(['k'], 'c', None, 'mean')\n"),
        ("v", "count", "(['k'], 'c', 'v', 'count')\n"),
        ("v", total, "(['k'], 'c', 'v', %r)\n" % (total,)),
    ],
    ids=["val", "op", "val-and-op", "callable-op"],
)
def test_given_val_and_op_show_by_repr(call_fe, frames, val, op, line):
    outcome = call_fe(*frames, ["k"], "c", val, op)
    assert outcome.error is None
    assert outcome.out == line


FRAMES_SOURCE = """
import builtins, io, json, sys, traceback
import pandas as pd
import skorvin
train = pd.DataFrame({"k": [1, 2], "c": ["x", "y"]})
test = pd.DataFrame({"k": [2], "c": ["x"]})
real_print = builtins.print
received = []

def replacement(*args, **kwargs):
    received.append([repr(args), kwargs])

def call():
    sys.stdout = io.StringIO()
    try:
        skorvin.FE_skorvin(train, test, ["k"], "c")
        error = None
    except Exception as e:
        tb = traceback.extract_tb(e.__traceback__)[-1]
        error = [type(e).__name__, str(e), tb.filename, tb.lineno, tb.name]
    written, sys.stdout = sys.stdout.getvalue(), sys.__stdout__
    return [written, error]
"""


@pytest.mark.parametrize(
    "steps, expected",
    [
        (
            "builtins.print = replacement; first = call(); second = call()",
            {"first": ["", None], "second": ["", None], "received": 2},
        ),
        (
            "first = call(); builtins.print = replacement; second = call()",
            {"first": ["(['k'], 'c', None, 'sum')\n", None],
             "second": ["(['k'], 'c', None, 'sum')\n", None], "received": 0},
        ),
        (
            "del builtins.print; skorvin.pd = None; first = call();"
            " builtins.print = real_print; skorvin.pd = pd; second = call()",
            {"first": ["", ["AttributeError", "module 'builtins' has no attribute 'print'",
                            "skorvin", 2212, "skorvin.FE_skorvin"]],
             "second": ["(['k'], 'c', None, 'sum')\n", None], "received": 0},
        ),
    ],
    ids=["replaced-before-first-call", "replaced-after-first-call", "deleted-before-first-call"],
)
def test_the_print_function_is_fetched_once(python, steps, expected):
    done = python(
        FRAMES_SOURCE
        + steps
        + "\nsys.stdout.write(json.dumps({'first': first, 'second': second, 'received': received}))"
    )
    shown = json.loads(done.stdout)
    assert shown["first"] == expected["first"]
    assert shown["second"] == expected["second"]
    # The replacement gets the echo tuple as its one argument, no keywords.
    assert shown["received"] == [["((['k'], 'c', None, 'sum'),)", {}]] * expected["received"]


# The lookup of print runs Python code that calls FE_skorvin itself, whose
# call fills the cache first; then the outer lookup returns another object,
# or raises.
NESTED_PRINT_LOOKUP = """
import types

def printer(name):
    def show(*args):
        used.append(name)
    return show

def attempt():
    try:
        skorvin.FE_skorvin(train, test, ["k"], "c")
    except Exception as e:
        return [type(e).__name__, str(e), [[tb.lineno, tb.name] for tb in
                                           traceback.extract_tb(e.__traceback__)
                                           if tb.filename == "skorvin"]]

used, lookups, inner = [], [], []
first, second = printer("first"), printer("second")
builtins.print = first

class Hooked(types.ModuleType):
    def __getattribute__(self, name):
        value = types.ModuleType.__getattribute__(self, name)
        if name == "print":
            lookups.append(name)
            if len(lookups) == 1:
                inner.append(attempt())
                OUTER
        return value

before = [sys.getrefcount(first), sys.getrefcount(second)]
builtins.__class__ = Hooked
outer = attempt()
later = attempt()
builtins.__class__ = types.ModuleType
kept = [sys.getrefcount(first) - before[0], sys.getrefcount(second) - before[1]]
sys.stdout.write(json.dumps(dict(inner=inner, outer=outer, later=later, used=used,
                                 lookups=len(lookups), kept=kept)))
"""


@pytest.mark.parametrize("outer, outer_error", [
    ("return second", None),
    ('raise AttributeError("print refused")',
     ["AttributeError", "print refused", [[2212, "skorvin.FE_skorvin"]]]),
], ids=["outer lookup gives another object", "outer lookup raises"])
def test_a_filled_print_cache_is_never_replaced_or_cleared(python, outer, outer_error):
    done = python(FRAMES_SOURCE + NESTED_PRINT_LOOKUP.replace("OUTER", outer))
    shown = json.loads(done.stdout)
    assert shown["inner"] == [None]
    assert shown["outer"] == outer_error
    assert shown["later"] is None
    # Every echo goes through the object cached first, which the cache holds
    # once; nothing is looked up after the nested call filled it.
    assert shown["used"] == ["first"] * (3 if outer_error is None else 2)
    assert shown["lookups"] == 2
    assert shown["kept"] == [1, 0]


def test_a_deleted_print_fails_before_any_pandas_operation(python):
    done = python(
        FRAMES_SOURCE
        + """
log = []

class Recorder:
    def __getattr__(self, name):
        log.append(name)
        raise AttributeError(name)

skorvin.pd = Recorder()
del builtins.print
first = call()
sys.stdout.write(json.dumps([first, log]))
"""
    )
    first, log = json.loads(done.stdout)
    assert first[0] == ""
    assert first[1][0] == "AttributeError" and first[1][3] == 2212
    assert log == []


def test_no_stdout_writes_nothing_and_the_call_goes_on(skorvin, frames, monkeypatch):
    expected = skorvin.FE_skorvin(*frames, ["k"], "c")
    monkeypatch.setattr(sys, "stdout", None)
    result = skorvin.FE_skorvin(*frames, ["k"], "c")
    pd.testing.assert_frame_equal(result, expected)


def test_each_call_writes_to_the_stdout_of_its_moment(skorvin, frames, monkeypatch):
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    skorvin.FE_skorvin(*frames, ["k"], "c")
    monkeypatch.setattr(sys, "stdout", second)
    skorvin.FE_skorvin(*frames, ["k"], "c", "v")
    assert first.getvalue() == "(['k'], 'c', None, 'sum')\n"
    assert second.getvalue() == "(['k'], 'c', 'v', 'sum')\n"


def test_a_stream_that_cannot_encode_the_line_fails_the_echo(call_fe, recording_pd, monkeypatch):
    stand_in = recording_pd()
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii", errors="strict")
    monkeypatch.setattr(sys, "stdout", stream)
    train = pd.DataFrame({"k": [1], SELECTOR: ["5-6"]})
    with pytest.raises(UnicodeEncodeError) as expected:
        echo_of(["k"], SELECTOR).encode("ascii")
    outcome = call_fe(train, train, ["k"], SELECTOR)
    outcome.failed_at(UnicodeEncodeError, str(expected.value), 2212)
    assert stand_in.log == []
    stream.flush()
    assert stream.buffer.getvalue() == b""


class RaisingEq:
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = object.__hash__

    def __repr__(self):
        return "RaisingEq()"


@pytest.mark.parametrize(
    "keys, col, val, error, message, line",
    [
        (("k",), "c", None, TypeError, 'can only concatenate tuple (not "list") to tuple', 2213),
        (("k", "c"), "c", "v", TypeError, 'can only concatenate tuple (not "list") to tuple', 2214),
        (5, "c", None, TypeError, "argument of type 'int' is not iterable", 2213),
        ("k", "c", None, TypeError, "must be str, not list", 2213),
        ([RaisingEq()], "c", None, LookupError, "no comparison", 2213),
    ],
    ids=["tuple-without-col", "tuple-with-col-and-val", "int", "str-without-col", "eq-raises"],
)
def test_column_selection_failures(call_fe, frames, keys, col, val, error, message, line):
    outcome = call_fe(*frames, keys, col, val)
    outcome.failed_at(error, message, line)
    assert outcome.out == echo_of(keys, col, val)


class KeyRecorder:
    """A frame stand-in that notes what it was subscripted with (the key's
    id, type and items) and answers with the real selection."""

    def __init__(self, frame):
        self.frame = frame
        self.seen = []

    def __getitem__(self, key):
        self.seen.append((id(key), type(key), list(key)))
        return self.frame[list(key)]


@pytest.mark.parametrize(
    "keys, col, val, selected",
    [
        (["k", "c"], "c", None, None),
        (["k"], "c", None, ["k", "c"]),
        (["k", "c"], "c", "v", ["k", "c", "v"]),
        (["k"], "c", "v", ["k", "c", "v"]),
        (("k", "c"), "c", None, None),
    ],
    ids=["col-in-keys", "col-added", "val-added", "col-and-val-added", "tuple-holding-col"],
)
def test_selected_columns(call_fe, frames, keys, col, val, selected):
    """None under `selected` means the very `keys` object is the selection."""
    train, test = KeyRecorder(frames[0]), KeyRecorder(frames[1])
    before = list(keys)
    outcome = call_fe(train, test, keys, col, val)
    assert outcome.error is None, outcome.message
    assert len(train.seen) == len(test.seen) == 1
    assert train.seen == test.seen
    key_id, key_type, items = train.seen[0]
    if selected is None:
        assert key_id == id(keys)
        assert items == list(keys)
    else:
        assert key_id != id(keys)
        assert (key_type, items) == (list, selected)
    assert list(keys) == before
