"""How FE_skorvin binds its arguments, and what a call that cannot be bound shows."""
import ast
import gc
import sys
import traceback

import pandas
import pytest

from helpers import SELECTOR, object_call

PARAMETERS = ["train", "test", "keys", "col", "val", "op", "predict_df"]


def counted(message, given):
    bound = "at least 4" if message == "least" else "at most 7"
    return "FE_skorvin() takes {} positional arguments ({} given)".format(bound, given)


def multiple(name):
    return "FE_skorvin() got multiple values for keyword argument '{}'".format(name)


def unexpected(name):
    return "FE_skorvin() got an unexpected keyword argument '{}'".format(name)


NOT_STRINGS = "FE_skorvin() keywords must be strings"


class Text(str):
    """A str subclass whose own methods must not take part in the binding."""

    def __eq__(self, other):
        raise AssertionError("__eq__ called")

    def __hash__(self):
        return object.__hash__(self)

    def __str__(self):
        return "str() called"

    def __repr__(self):
        return "repr() called"


def entry(error):
    """The binding's own traceback entry: the last one, and no other like it."""
    entries = traceback.extract_tb(error.__traceback__)
    assert [e.name for e in entries].count("skorvin.FE_skorvin") == 1
    last = entries[-1]
    return last.filename, last.name, last.lineno


def text(s):
    """An equal str that is not the interned object."""
    return "".join(list(s))


# --- calls that cannot be bound ----------------------------------------------

FAILING = [
    # positional only: the count is n
    ((), None, counted("least", 0)),
    ((1,), None, counted("least", 1)),
    ((1, 2), None, counted("least", 2)),
    ((1, 2, 3), None, counted("least", 3)),
    ((1,) * 8, None, counted("most", 8)),
    ((1,) * 9, None, counted("most", 9)),
    # an empty dictionary behaves as none
    ((), {}, counted("least", 0)),
    ((1,), {}, counted("least", 1)),
    ((1, 2), {}, counted("least", 2)),
    ((1, 2, 3), {}, counted("least", 3)),
    ((1,) * 8, {}, counted("most", 8)),
    # too many positional arguments wins over any keyword
    ((1,) * 8, {"val": 1}, counted("most", 8)),
    ((1,) * 8, {"values": 1}, counted("most", 8)),
    ((1,) * 8, {1: 2}, counted("most", 8)),
    # the count is of the leading required parameters supplied
    ((1,), {"keys": 3, "col": 4}, counted("least", 1)),
    ((), {"test": 2, "keys": 3, "col": 4}, counted("least", 0)),
    ((), {"train": 1, "test": 2, "col": 4, "val": 5}, counted("least", 2)),
    ((1, 2, 3), {"val": 5}, counted("least", 3)),
    ((1, 2, 3), {"values": 5}, counted("least", 3)),
    ((1, 2, 3), {1: 2}, counted("least", 3)),
    ((), {"values": 1}, counted("least", 0)),
    # leftover keywords
    ((1, 2, 3, 4), {"col": 4}, multiple("col")),
    ((1, 2, 3, 4, 5), {"val": 5}, multiple("val")),
    ((1, 2, 3), {"col": 4, "train": 1}, multiple("train")),
    ((1, 2, 3, 4), {"values": 1}, unexpected("values")),
    ((1, 2, 3, 4), {"val": 5, "values": 1}, unexpected("values")),
    ((1, 2, 3, 4), {"ключ": 1}, unexpected("ключ")),
    ((1, 2, 3, 4), {1: 2}, NOT_STRINGS),
    ((1, 2, 3, 4), {1: 2, "zz": 3}, NOT_STRINGS),
    ((1, 2, 3, 4), {"zz": 3, 1: 2}, unexpected("zz")),
    # a str subclass is matched by its characters, and named by them
    ((1, 2, 3, 4), {Text("col"): 4}, multiple("col")),
    ((1, 2, 3, 4), {Text("vals"): 4}, unexpected("vals")),
    # all seven given by position: any keyword is left over
    ((1,) * 7, {"other": 1}, unexpected("other")),
    ((1,) * 7, {1: 2}, NOT_STRINGS),
] + [((1,) * 7, {name: 1}, multiple(name)) for name in PARAMETERS]


def case_id(case):
    args, kwargs, message = case
    return "{}-{}".format(len(args), "none" if kwargs is None else list(kwargs))


@pytest.mark.parametrize("args, kwargs, message", FAILING, ids=list(map(case_id, FAILING)))
def test_call_that_cannot_be_bound(skorvin, capsys, args, kwargs, message):
    f = skorvin.FE_skorvin
    with pytest.raises(TypeError) as raised:
        if kwargs is None:
            f(*args)
        else:
            f(*args, **kwargs)
    assert str(raised.value) == message
    assert entry(raised.value) == ("skorvin", "skorvin.FE_skorvin", 2211)
    assert raised.value.__context__ is None
    assert capsys.readouterr().out == ""


# Dictionaries that `**` in Python source might not hand over as they are.
WITH_DICT = [c for c in FAILING
             if c[1] == {} or any(not isinstance(k, str) for k in c[1] or ())]


@pytest.mark.parametrize("args, kwargs, message", WITH_DICT, ids=list(map(case_id, WITH_DICT)))
def test_same_through_object_call(skorvin, capsys, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        object_call(skorvin.FE_skorvin, args, dict(kwargs))
    assert str(raised.value) == message
    assert entry(raised.value) == ("skorvin", "skorvin.FE_skorvin", 2211)
    assert capsys.readouterr().out == ""


# --- calls that are bound ----------------------------------------------------

@pytest.fixture(scope="module")
def frames():
    train = pandas.DataFrame({"k": [1, 2, 2], "c": ["a", "b", "a"], "v": [10, 20, 30]})
    test = pandas.DataFrame({"k": [3], "c": ["b"], "v": [40]})
    return train, test


def bound_calls(train, test):
    """Ways of passing train, test, ["k"], "c", "v", "max"."""
    keys, col, val, op = ["k"], "c", "v", "max"
    every = dict(train=train, test=test, keys=keys, col=col, val=val, op=op)
    return {
        "positional": ((train, test, keys, col, val, op), None),
        "keywords": ((), every),
        "keywords reversed": ((), dict(reversed(list(every.items())))),
        "mixed": ((train, test), dict(op=op, col=col, val=val, keys=keys)),
        "empty dict": ((train, test, keys, col, val, op), {}),
        "str subclass key": ((train, test, keys, col), {Text("val"): val, Text("op"): op}),
        "equal str subclass key": ((train, test, keys, col),
                                   {type("Plain", (str,), {})("val"): val, "op": op}),
        "non-interned keys": ((), {text(k): v for k, v in every.items()}),
        "PyObject_Call, empty dict": (object_call, (train, test, keys, col, val, op), {}),
        "PyObject_Call, keywords": (object_call, (train, test), dict(op=op, col=col, val=val,
                                                                     keys=keys)),
    }


WAYS = list(bound_calls(None, None))


@pytest.mark.parametrize("way", WAYS)
def test_bound_call(skorvin, frames, capsys, way):
    f = skorvin.FE_skorvin
    train, test = frames
    expected = f(train, test, ["k"], "c", "v", "max")
    capsys.readouterr()
    *through, args, kwargs = bound_calls(train, test)[way]
    if through:
        result = through[0](f, args, kwargs)
    else:
        result = f(*args) if kwargs is None else f(*args, **kwargs)
    assert capsys.readouterr().out == "(['k'], 'c', 'v', 'max')\n"
    pandas.testing.assert_frame_equal(result, expected)
    assert list(result.columns) == ["k", "c_v_a_max", "c_v_b_max"]


@pytest.fixture
def merged_with(recording_pd):
    """The tables that pandas.merge is given, through a stand-in for `pd`."""
    seen = []

    def merge(left, right, **kwargs):
        seen.append(right)
        return pandas.merge(left, right, **kwargs)

    recording_pd(merge=merge)
    return seen


@pytest.fixture(scope="module")
def weekday_frames():
    train = pandas.DataFrame({"用户标识": [5720, 71129], SELECTOR: ["5-6", "1-2"]})
    test = pandas.DataFrame({"用户标识": [26393], SELECTOR: ["5-6"]})
    return train, test


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((), {"val": None}),
    ((None, "sum"), {}),
])
def test_omitted_parameters_get_the_defaults(skorvin, weekday_frames, merged_with, capsys,
                                             args, kwargs):
    train, test = weekday_frames
    skorvin.FE_skorvin(train, test, ["用户标识"], SELECTOR, *args, **kwargs)
    assert capsys.readouterr().out == "(['用户标识'], '星期几-行为类型', None, 'sum')\n"
    assert len(merged_with) == 1
    assert merged_with[0] is skorvin.FE_skorvin.__defaults__[2] is skorvin.predict_df


def test_omitted_op_is_the_shared_sum(skorvin, frames, recording_pd):
    received = []

    def pivot_table(*args, **kwargs):
        received.append(kwargs["aggfunc"])
        return pandas.pivot_table(*args, **kwargs)

    recording_pd(pivot_table=pivot_table)
    f = skorvin.FE_skorvin
    train, test = frames
    f(train, test, ["k"], "c")
    f(train, test, ["k"], "c", None, text("sum"))
    assert received[0] is f.__defaults__[1] is sys.intern("sum")
    assert received[1] is not received[0] and received[1] == "sum"


def test_seven_positional_use_the_given_table(skorvin, weekday_frames, merged_with):
    train, test = weekday_frames
    other = skorvin.predict_df.head(3).copy()
    skorvin.FE_skorvin(train, test, ["用户标识"], SELECTOR, None, "sum", other)
    skorvin.FE_skorvin(train, test, ["用户标识"], SELECTOR, predict_df=other)
    assert merged_with[0] is other and merged_with[1] is other


# --- reference counts ----------------------------------------------------------

def refcounts(objects):
    gc.collect()
    return [sys.getrefcount(o) for o in objects]


@pytest.mark.parametrize("how", ["positional", "keywords", "bad count", "unexpected keyword",
                                 "not a string", "body fails"])
def test_reference_counts_unchanged(skorvin, frames, capsys, how):
    f = skorvin.FE_skorvin
    # Names of more than one character: those of one are shared singletons.
    keys, col, val, op = [text("key")], text("cat"), text("amount"), text("max")
    train, test = (frame.rename(columns={"k": keys[0], "c": col, "v": val}) for frame in frames)
    values = [train, test, keys, col, val, op]
    calls = {
        "positional": (values, None),
        "keywords": ([], dict(zip(PARAMETERS, values))),
        "bad count": (values[:3], None),
        "unexpected keyword": (values[:4], {text("val"): val, text("zz"): op}),
        "not a string": (values[:4], {text("val"): val, 7: op}),
        "body fails": ([None] + values[1:], {}),
    }
    args, kwargs = calls[how]
    watched = values + [skorvin.predict_df] + ([kwargs] if kwargs is not None else [])

    def call():
        try:
            f(*args) if kwargs is None else f(*args, **kwargs)
        except TypeError:
            assert how not in ("positional", "keywords")

    call()  # pandas keeps the last aggfunc it was given
    before = refcounts(watched)
    call()
    assert refcounts(watched) == before


# --- method binding and re-entry ---------------------------------------------

def test_instance_arrives_as_train(skorvin, frames, capsys):
    train, test = frames

    class Frame(pandas.DataFrame):
        features = skorvin.FE_skorvin

    own = Frame(train)
    result = own.features(test, ["k"], "c")
    pandas.testing.assert_frame_equal(result, skorvin.FE_skorvin(train, test, ["k"], "c"))

    class Holder:
        features = skorvin.FE_skorvin

    with pytest.raises(TypeError) as raised:
        Holder().features(test, ["k"], "c")
    assert str(raised.value) == "'Holder' object is not subscriptable"
    assert entry(raised.value) == ("skorvin", "skorvin.FE_skorvin", 2215)
    with pytest.raises(TypeError) as raised:
        Holder().features(test, ["k"])
    assert str(raised.value) == counted("least", 3)


def test_reentrant_call_from_op(skorvin, frames, capsys):
    f = skorvin.FE_skorvin
    train, test = frames
    inner = []

    def op(series):
        inner.append(f(train, test, ["k"], "c"))
        return series.sum()

    result = f(train, test, ["k"], "c", "v", op)
    expected = f(train, test, ["k"], "c", "v")
    assert inner
    for frame in inner:
        pandas.testing.assert_frame_equal(frame, f(train, test, ["k"], "c"))
    assert result.values.tolist() == expected.values.tolist()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "(['k'], 'c', 'v', {!r})".format(op)
    assert lines[1:1 + len(inner)] == ["(['k'], 'c', None, 'sum')"] * len(inner)


# --- keys whose own methods run during the named lookups -----------------------

# A str subclass with the hash of a parameter name, so the dictionary's own
# lookup of that name compares it with the name by its __eq__.
COLLIDING_KEY = """
import sys
import skorvin

class Colliding(str):
    def __new__(cls, text, name, action):
        self = str.__new__(cls, text)
        self.name, self.action = name, action
        return self

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return self.action(other)

    __ne__ = str.__ne__

f = skorvin.FE_skorvin
"""


def test_key_emptying_the_dictionary_frees_no_bound_value(python):
    done = python(COLLIDING_KEY + """
class Noisy:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name

    def __del__(self):
        print("freed", self.name)

def make(name):
    return Noisy(name)

kwargs = {}

def empty(other):
    kwargs.clear()
    return False

kwargs.update(train=None, test=make("test"), keys=[make("key")],
              col="".join(["c", "ol"]))
kwargs[Colliding("x", "val", empty)] = 1
try:
    f(**kwargs)
except TypeError as error:
    last = error.__traceback__
    while last.tb_next:
        last = last.tb_next
    print(type(error).__name__, error, last.tb_frame.f_code.co_name, last.tb_lineno)
    del error, last
print("dictionary", kwargs)
""")
    lines = done.stdout.splitlines()
    # The values live until the call returns, though the dictionary is empty.
    assert lines[0] == "([key], 'col', None, 'sum')"
    assert sorted(lines[1:3]) == ["freed key", "freed test"]
    assert lines[3:] == [
        "TypeError 'NoneType' object is not subscriptable skorvin.FE_skorvin 2215",
        "dictionary {}",
    ]


def test_raising_key_in_an_optional_lookup_ends_the_binding(python):
    seen = ast.literal_eval(python(COLLIDING_KEY + """
import traceback

def fail(other):
    raise ValueError("compared with " + other)

try:
    f(1, 2, 3, 4, **{Colliding("x", "val", fail): 1})
except ValueError as error:
    entries = traceback.extract_tb(error.__traceback__)
    print(repr((str(error), [(e.filename, e.name, e.lineno) for e in entries][1:])))
""").stdout.strip().splitlines()[-1])
    message, entries = seen
    assert message == "compared with val"
    # The binding's entry, then those of the comparison it made.
    assert entries[0] == ("skorvin", "skorvin.FE_skorvin", 2211)
    assert [(e[0], e[1]) for e in entries[1:]] == [("<string>", "__eq__"), ("<string>", "fail")]


def test_raising_key_in_a_required_lookup_gives_the_count(python):
    done = python(COLLIDING_KEY + """
def fail(other):
    raise ValueError("compared with " + other)

try:
    f(1, 2, 3, **{Colliding("x", "col", fail): 1})
except TypeError as error:
    print(error, error.__context__)
""")
    assert done.stdout == "FE_skorvin() takes at least 4 positional arguments (3 given) None\n"


def test_function_dropped_by_its_caller_mid_call_keeps_its_table(python):
    # functools.partial calls its function through a borrowed pointer; the
    # key's __eq__ replaces that function while the binding runs, after every
    # other reference to the function and to the table went.
    done = python(COLLIDING_KEY + """
import functools, gc, weakref
import pandas
from helpers import SELECTOR, UID

train = pandas.DataFrame({UID: [5720, 71129], SELECTOR: ["5-6", "1-2"]})
test = pandas.DataFrame({UID: [26393], SELECTOR: ["5-6"]})
expected = f(train, test, [UID], SELECTOR)
table = weakref.ref(skorvin.predict_df)
call = functools.partial(f)
for globals_copy in [d for d in gc.get_objects() if type(d) is dict and d.get("FE_skorvin") is f]:
    del globals_copy["FE_skorvin"], globals_copy["predict_df"]
del f, globals_copy
alive = []

def replace_function(other):
    call.__setstate__((len, (), {}, None))
    gc.collect()
    alive.append(table() is not None)
    return other == "op"

result = call(train, test, [UID], SELECTOR, **{Colliding("op", "op", replace_function): "sum"})
same = result.equals(expected)
del result
gc.collect()
print(dict(alive=alive, same=same, freed_after=table() is None))
""")
    assert ast.literal_eval(done.stdout.splitlines()[-1]) == dict(alive=[True], same=True,
                                                                   freed_after=True)
