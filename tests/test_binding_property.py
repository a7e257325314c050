"""Argument binding of FE_skorvin against a small model of it, on random
positional counts and keyword dictionaries.

The dictionary reaches the function exactly as built (order, non-str keys,
str-subclass keys) through PyObject_Call. What got bound is observed through
a stand-in `pd` in the module: every argument is a sentinel that lets the
body run to the merge, where the stand-in records what it was given and
stops the call; the echo line shows keys, col, val and op once more.
"""
import io
import sys
import traceback
from contextlib import redirect_stdout

from hypothesis import example, given, settings
from hypothesis import strategies as st

from helpers import EqRaisingKey, StandInFrame, object_call

NAMES = tuple(sys.intern(n) for n in ("train", "test", "keys", "col", "val", "op", "predict_df"))
OTHER_TEXTS = ("values", "Train", "trains", "tes", "predict", "x", "")

class Sentinel:
    """An argument value that gets through the body up to the merge."""

    def __init__(self, tag):
        self.tag = tag

    def __repr__(self):
        return "<%s>" % self.tag

    def __contains__(self, item):  # col in keys
        return True

    def __add__(self, other):  # keys + [val]
        return self

    def __getitem__(self, key):  # train[cols_sel], test[cols_sel]
        return self

    def __eq__(self, other):  # col == "星期几-行为类型"
        return True

    __hash__ = object.__hash__


class Reached(Exception):
    pass


class StandInPandas:
    def __init__(self):
        self.seen = {}

    def concat(self, frames, axis):
        self.seen["frames"] = list(frames)
        return StandInFrame()

    def pivot_table(self, df, **kwargs):
        self.seen["pivot"] = kwargs
        return StandInFrame()

    def merge(self, left, right, on, how):
        self.seen["right"] = right
        raise Reached()


class SubclassKey(str):
    """A str subclass with str's own hash and equality."""


class RehashedKey(str):
    """Its text names a parameter, but it hashes differently."""

    def __hash__(self):
        return str.__hash__(self) + 1

    __eq__ = str.__eq__


KEY_KINDS = {
    "interned": sys.intern,
    "copy": lambda text: "".join(list(text)),  # same text, another object
    "subclass": SubclassKey,
    "rehashed": RehashedKey,
    "eq raises": EqRaisingKey,
}

text_keys = st.tuples(st.sampled_from(sorted(KEY_KINDS)), st.sampled_from(NAMES + OTHER_TEXTS))
other_keys = st.sampled_from([0, 3, 7, b"col", ("val",), 1.5])
keyword_entries = st.lists(st.one_of(text_keys, text_keys, other_keys), max_size=9)


def build_kwargs(entries):
    kwargs = {}
    for j, entry in enumerate(entries):
        key = KEY_KINDS[entry[0]](entry[1]) if isinstance(entry, tuple) and len(entry) == 2 \
            and entry[0] in KEY_KINDS else entry
        try:
            kwargs[key] = Sentinel("kw%d" % j)
        except LookupError:  # an equal key is there already and the new one's __eq__ raised
            pass
    return kwargs


# The model.

def text_match(name, key):
    return name is key or (len(name) == len(key) and str.__eq__(name, key) is True)


def model(args, kwargs, table):
    """('bound', seven values) or ('raises', exception type, message)."""

    def count_error(words, number, given):
        return ("raises", TypeError, "FE_skorvin() takes %s %d positional arguments (%d given)"
                % (words, number, given))

    n = len(args)
    slots = [None] * 4 + [None, "sum", table]
    if n > 7:
        return count_error("at most", 7, n)
    if kwargs is None and n < 4:
        return count_error("at least", 4, n)
    slots[:n] = args
    if kwargs is None:
        return ("bound", slots)
    left = len(kwargs)
    for i in range(n, 4):
        try:
            slots[i] = kwargs[NAMES[i]]  # the dictionary's own lookup
        except Exception:  # missing, or the key's own __eq__ raised
            return count_error("at least", 4, i)
        left -= 1
    for i in range(max(n, 4), 7):
        if left <= 0:
            break
        try:
            slots[i] = kwargs[NAMES[i]]
        except KeyError:
            continue
        except LookupError as error:
            return ("raises", type(error), str(error))
        left -= 1
    if left <= 0:
        return ("bound", slots)
    for key, value in kwargs.items():
        later = range(n, 7)
        position = next((i for i in later if key is NAMES[i]), None)
        if position is None:
            if not isinstance(key, str):
                return ("raises", TypeError, "FE_skorvin() keywords must be strings")
            position = next((i for i in later if text_match(NAMES[i], key)), None)
        if position is None:
            text = str.__str__(key)
            if any(text_match(NAMES[i], key) for i in range(n)):
                return ("raises", TypeError,
                        "FE_skorvin() got multiple values for keyword argument '%s'" % text)
            return ("raises", TypeError, "FE_skorvin() got an unexpected keyword argument '%s'" % text)
        slots[position] = value
    return ("bound", slots)


def module_lines(error):
    return [e.lineno for e in traceback.extract_tb(error.__traceback__) if e.filename == "skorvin"]


def test_parameter_names_are_the_interned_texts(skorvin):
    assert all(a is b for a, b in zip(skorvin.FE_skorvin.__code__.co_varnames, NAMES))


@settings(max_examples=300, deadline=None)
@given(n=st.integers(0, 9), entries=st.one_of(st.none(), keyword_entries))
@example(n=3, entries=[("rehashed", "col")])
@example(n=2, entries=[("interned", "keys"), ("subclass", "col"), ("rehashed", "val"), ("copy", "val")])
@example(n=4, entries=[("eq raises", "op")])
@example(n=0, entries=[("eq raises", "train")])
@example(n=4, entries=[7, ("copy", "x")])
@example(n=7, entries=[("subclass", "train")])
@example(n=8, entries=[("interned", "bogus")])
@example(n=1, entries=[("interned", "keys"), ("interned", "col")])
def test_binding_matches_the_model(skorvin, n, entries):
    args = tuple(Sentinel("pos%d" % i) for i in range(n))
    kwargs = None if entries is None else build_kwargs(entries)
    table = skorvin.FE_skorvin.__defaults__[2]
    expected = model(args, kwargs, table)
    before = None if kwargs is None else list(kwargs.items())

    stand_in = StandInPandas()
    real_pd, skorvin.pd = skorvin.pd, stand_in
    out = io.StringIO()
    try:
        with redirect_stdout(out):
            try:
                if kwargs is None:
                    skorvin.FE_skorvin(*args)
                else:
                    object_call(skorvin.FE_skorvin, args, kwargs)
            except Exception as error:
                raised = error
            else:
                raised = None
    finally:
        skorvin.pd = real_pd

    assert raised is not None, "the stand-in merge should have stopped the call"
    if expected[0] == "raises":
        assert (type(raised), str(raised)) == expected[1:]
        assert module_lines(raised) == [2211]
        assert out.getvalue() == "" and stand_in.seen == {}
    else:
        slots = expected[1]
        assert type(raised) is Reached, raised
        assert module_lines(raised) == [2230]
        assert out.getvalue() == str(tuple(slots[2:6])) + "\n"
        frames = stand_in.seen["frames"]
        pivot = stand_in.seen["pivot"]
        value_column = pivot["values"][0]
        bound = [frames[0], frames[1], pivot["index"], pivot["columns"][0],
                 None if type(value_column) is str and value_column == "values" else value_column,
                 pivot["aggfunc"], stand_in.seen["right"]]
        assert all(b is s for b, s in zip(bound, slots)), (bound, slots)
    if kwargs is not None:
        assert list(kwargs.items()) == before
