"""How a call of FE_skorvin fails: exception, traceback line, echo line, and
arguments left as they were."""
import collections
import json
import types

import pandas
import pytest

from helpers import SELECTOR, UID


def plain():
    train = pandas.DataFrame({"k": [1, 2], "c": ["x", "y"], "v": [1, 2]})
    return train, train.copy(), ["k"], "c"


def weekday():
    train = pandas.DataFrame({UID: [1, 2], SELECTOR: ["5-6", "1-1"]})
    return train, train.copy(), [UID], SELECTOR


def echo_of(args):
    shown = list(args[2:6])
    while len(shown) < 4:
        shown.append([None, "sum"][len(shown) - 2])
    return str(tuple(shown)) + "\n"


def raising(*args, **kwargs):
    raise RuntimeError("refused")


class Stacked:
    """What a stand-in concat returns: reset_index gives `frame`."""

    def __init__(self, frame):
        self.frame = frame

    def reset_index(self, **kwargs):
        return self.frame


class Table:
    """A cross-tabulated stand-in: iterating it gives `labels` (or runs
    `iterator`); it keeps the names assigned and notes reset_index calls."""

    def __init__(self, labels=(), iterator=None):
        self.labels = labels
        self.iterator = iterator
        self.resets = []

    def __iter__(self):
        return self.iterator if self.iterator is not None else iter(self.labels)

    def reset_index(self, *args, **kwargs):
        self.resets.append((args, kwargs))


class Collider:
    """A key of the module globals that shares the hash of `name` and, once
    armed, raises when compared: a lookup of `name` that meets it fails."""

    def __init__(self, name):
        self.name = name
        self.armed = False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            raise ArithmeticError("no comparison")
        return other is self


class Env:
    """What a failure case may change: the globals (restored after the
    test), the recording pd, the test-only extension."""

    def __init__(self, skorvin, patch_globals, recording_pd, native):
        self.skorvin = skorvin
        self.globals = patch_globals
        self.pd = recording_pd
        self.native = native
        self.colliders = []

    def collide(self, name):
        """Removes `name` from the module globals and puts a Collider on its
        probe sequence, so its lookup raises instead of missing."""
        self.globals.delete(name)
        collider = Collider(name)
        vars(self.skorvin)[collider] = None
        collider.armed = True
        self.colliders.append(collider)

    def undo(self):
        for collider in self.colliders:
            collider.armed = False
            del vars(self.skorvin)[collider]


@pytest.fixture
def env(skorvin, patch_globals, recording_pd, native):
    env = Env(skorvin, patch_globals, recording_pd, native)
    try:
        yield env
    finally:
        env.undo()


CASES = []


def case(error, message, line):
    def register(setup):
        CASES.append(pytest.param(setup, error, message, line, id=setup.__name__))
        return setup

    return register


# Line 2215: stacking.


@case(NameError, "name 'pd' is not defined", 2215)
def pd_missing(env):
    env.globals.delete("pd")
    env.globals.delete("pd", "builtins")
    return plain()


@case(ArithmeticError, "no comparison", 2215)
def pd_lookup_raises(env):
    env.collide("pd")
    return plain()


@case(AttributeError, "'types.SimpleNamespace' object has no attribute 'concat'", 2215)
def concat_missing(env):
    env.globals.set("pd", types.SimpleNamespace())
    return plain()


@case(KeyError, "\"['c'] not in index\"", 2215)
def second_frame_lacks_a_label(env):
    train, test, keys, col = plain()
    return train, test.drop(columns="c"), keys, col


@case(TypeError, "list indices must be integers or slices, not list", 2215)
def train_a_list(env):
    return ([1, 2],) + plain()[1:]


@case(TypeError, "'list' object cannot be interpreted as an integer", 2215)
def train_sequence_only(env):
    return (collections.deque([1, 2]),) + plain()[1:]


@case(TypeError, "'int' object is not subscriptable", 2215)
def train_an_int(env):
    return (5,) + plain()[1:]


class HugeKeys(int):
    """An int that claims to hold every column: it is the selection itself."""

    def __contains__(self, item):
        return True


@case(IndexError, "cannot fit 'HugeKeys' into an index-sized integer", 2215)
def sequence_index_overflows(env):
    train, test, keys, col = plain()
    return collections.deque([train]), test, HugeKeys(2 ** 70), col


@case(RuntimeError, "refused", 2215)
def concat_raises(env):
    env.pd(concat=raising)
    return plain()


@case(TypeError, "'int' object is not callable", 2215)
def concat_not_callable(env):
    env.pd(concat=5)
    return plain()


@case(SystemError, "NULL result without error in PyObject_Call", 2215)
def concat_null(env):
    env.pd(concat=env.native.null_result)
    return plain()


@case(AttributeError, "'object' object has no attribute 'reset_index'", 2215)
def stacked_without_reset_index(env):
    env.pd(concat=lambda *a, **k: object())
    return plain()


@case(SystemError, "NULL result without error in PyObject_Call", 2215)
def stacked_reset_index_null(env):
    env.pd(concat=lambda *a, **k: types.SimpleNamespace(reset_index=env.native.null_result))
    return plain()


@case(RuntimeError, "refused", 2215)
def stacked_reset_index_raises(env):
    env.pd(concat=lambda *a, **k: types.SimpleNamespace(reset_index=raising))
    return plain()


# Line 2217: the column of ones.


@case(TypeError, "'object' object does not support item assignment", 2217)
def stacked_refuses_item_assignment(env):
    env.pd(concat=lambda *a, **k: Stacked(object()))
    return plain()


# Line 2218: cross-tabulation.


@case(NameError, "name 'pd' is not defined", 2218)
def pd_gone_after_stacking(env):
    def concat(*args, **kwargs):
        env.globals.delete("pd")
        return pandas.concat(*args, **kwargs)

    env.globals.delete("pd", "builtins")
    env.pd(concat=concat)
    return plain()


@case(AttributeError, "stand-in pd has no attribute 'pivot_table'", 2218)
def pivot_table_missing(env):
    env.pd(pivot_table=None)
    return plain()


@case(AttributeError, "'nosuch' is not a valid function for 'DataFrameGroupBy' object", 2218)
def pandas_refuses_op(env):
    return plain() + (None, "nosuch")


@case(SystemError, "NULL result without error in PyObject_Call", 2218)
def pivot_table_null(env):
    env.pd(pivot_table=env.native.null_result)
    return plain()


@case(TypeError, "'int' object is not callable", 2218)
def pivot_table_not_callable(env):
    env.pd(pivot_table=5)
    return plain()


# Line 2225: the new names.


@case(IndexError, "tuple index out of range", 2225)
def label_of_one_item(env):
    env.pd(pivot_table=lambda *a, **k: Table([("values", "x"), ("values",)]))
    return plain()


@case(IndexError, "string index out of range", 2225)
def label_of_one_character(env):
    env.pd(pivot_table=lambda *a, **k: Table(["v"]))
    return plain()


@case(TypeError, "'int' object is not subscriptable", 2225)
def label_an_int(env):
    env.pd(pivot_table=lambda *a, **k: Table([3]))
    return plain()


@case(TypeError, "'object' object is not iterable", 2225)
def table_not_iterable(env):
    env.pd(pivot_table=lambda *a, **k: object())
    return plain()


def labels_then_error():
    yield ("values", "x")
    raise LookupError("labels broke off")


@case(LookupError, "labels broke off", 2225)
def labels_break_off(env):
    env.pd(pivot_table=lambda *a, **k: Table(iterator=labels_then_error()))
    return plain()


class Unprintable:
    def __str__(self):
        raise ArithmeticError("no text")

    def __repr__(self):
        return "Unprintable()"


@case(ArithmeticError, "no text", 2225)
def op_without_text(env):
    env.pd(pivot_table=lambda *a, **k: Table([("values", "x")]))
    return plain() + (None, Unprintable())


@case(ArithmeticError, "no text", 2225)
def label_item_without_text(env):
    env.pd(pivot_table=lambda *a, **k: Table([("values", Unprintable())]))
    return plain()


class NoNames(Table):
    @property
    def columns(self):
        return None

    @columns.setter
    def columns(self, names):
        raise ValueError("names refused")


@case(ValueError, "names refused", 2225)
def names_refused(env):
    env.pd(pivot_table=lambda *a, **k: NoNames([("values", "x")]))
    return plain()


# Line 2226: the index back into columns.


@case(ValueError, "cannot insert c_values_a_sum, already exists", 2226)
def key_named_like_a_new_column(env):
    train = pandas.DataFrame({"c_values_a_sum": [1], "c": ["a"]})
    return train, train.iloc[:0], ["c_values_a_sum"], "c"


@case(AttributeError, "'list' object has no attribute 'columns'", 2225)
def table_a_list(env):
    env.pd(pivot_table=lambda *a, **k: [("values", "x")])
    return plain()


class Labels:
    def __iter__(self):
        return iter([("values", "x")])


@case(AttributeError, "'Labels' object has no attribute 'reset_index'", 2226)
def table_without_reset_index(env):
    env.pd(pivot_table=lambda *a, **k: Labels())
    return plain()


@case(SystemError, "NULL result without error in PyObject_Call", 2226)
def table_reset_index_null(env):
    table = Table([("values", "x")])
    table.reset_index = env.native.null_result
    env.pd(pivot_table=lambda *a, **k: table)
    return plain()


# Lines 2230 to 2232: the override.


@case(NameError, "name 'pd' is not defined", 2230)
def pd_gone_before_the_merge(env):
    def pivot_table(*args, **kwargs):
        env.globals.delete("pd")
        return pandas.pivot_table(*args, **kwargs)

    env.globals.delete("pd", "builtins")
    env.pd(pivot_table=pivot_table)
    return weekday()


@case(ArithmeticError, "no comparison", 2230)
def uid_lookup_raises(env):
    env.collide("uid")
    return weekday()


@case(AttributeError, "stand-in pd has no attribute 'merge'", 2230)
def merge_missing(env):
    env.pd(merge=None)
    return weekday()


@case(SystemError, "NULL result without error in PyObject_Call", 2230)
def merge_null(env):
    env.pd(merge=env.native.null_result)
    return weekday()


@case(KeyError, "'用户标识'", 2230)
def table_without_the_user_column(env):
    return weekday() + (None, "sum", pandas.DataFrame({"user": [1], "predict": [1]}))


@case(KeyError, "'用户标识'", 2230)
def keys_without_the_user_column(env):
    train = pandas.DataFrame({"k": [1], SELECTOR: ["5-6"]})
    return train, train, ["k"], SELECTOR


@case(KeyError, "'predict'", 2231)
def merged_dict_without_predict(env):
    env.pd(merge=lambda *a, **k: {})
    return weekday()


@case(KeyError, "'predict'", 2231)
def table_without_predict(env):
    return weekday() + (None, "sum", pandas.DataFrame({UID: [1], "label": [1]}))


@case(TypeError, "'mappingproxy' object does not support item assignment", 2231)
def merged_refuses_item_assignment(env):
    env.pd(merge=lambda *a, **k: types.MappingProxyType({"predict": 1}))
    return weekday()


@case(AttributeError, "'dict' object has no attribute 'drop'", 2232)
def merged_without_drop(env):
    env.pd(merge=lambda *a, **k: {"predict": 1})
    return weekday()


class Merged(dict):
    pass


@case(SystemError, "NULL result without error in PyObject_Call", 2232)
def merged_drop_null(env):
    merged = Merged(predict=1)
    merged.drop = env.native.null_result
    env.pd(merge=lambda *a, **k: merged)
    return weekday()


@case(RuntimeError, "refused", 2232)
def merged_drop_raises(env):
    merged = Merged(predict=1)
    merged.drop = raising
    env.pd(merge=lambda *a, **k: merged)
    return weekday()


@pytest.mark.parametrize("setup, error, message, line", CASES)
def test_failure(env, call_fe, setup, error, message, line):
    args = setup(env)
    outcome = call_fe(*args)
    outcome.failed_at(error, message, line)
    assert outcome.out == echo_of(args)


class SubscriptRecorder:
    def __init__(self):
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(list(key))
        raise AssertionError("subscripted")


def test_a_train_fault_comes_before_test_is_subscripted(call_fe):
    train, _, keys, col = plain()
    test = SubscriptRecorder()
    outcome = call_fe(train.drop(columns="k"), test, keys, col)
    outcome.failed_at(KeyError, "\"['k'] not in index\"", 2215)
    assert test.keys == []


def test_negative_sequence_index_counts_from_the_end(call_fe, recording_pd):
    """A selection that is an int reaches a sequence-only frame container as
    an index, adjusted by its length."""
    train, test, _, col = plain()
    recording_pd(pivot_table=lambda *a, **k: Table())
    outcome = call_fe(collections.deque([None, train]), collections.deque([test]), HugeKeys(-1), col)
    assert outcome.error is None, outcome.message


def test_pd_found_in_builtins_is_used(skorvin, patch_globals, recording_pd):
    stand_in = recording_pd()
    patch_globals.delete("pd")
    patch_globals.set("pd", stand_in, "builtins")
    result = skorvin.FE_skorvin(*weekday(), predict_df=pandas.DataFrame({UID: [2], "predict": [1]}))
    assert [e[1] for e in stand_in.calls()] == ["concat", "pivot_table", "merge"]
    assert list(result["星期几-行为类型_values_5-6_sum"].fillna(-1)) == [-1.0, 1.0]


class StopHere(StopIteration):
    pass


class LabelIterator:
    """Gives two labels, then ends with a subclass of StopIteration."""

    def __init__(self):
        self.labels = [("values", "x"), ("values", "y")]

    def __iter__(self):
        return self

    def __next__(self):
        if not self.labels:
            raise StopHere
        return self.labels.pop(0)


@pytest.mark.parametrize(
    "table, names",
    [
        (Table([("values", "x", "extra"), ("values", 2, "more", "items")]), ["c_values_x_sum", "c_values_2_sum"]),
        (Table(iterator=LabelIterator()), ["c_values_x_sum", "c_values_y_sum"]),
        (Table([["values", 5], "v7", {0: "w", 1: 8}]), ["c_values_5_sum", "c_v_7_sum", "c_w_8_sum"]),
        (Table([]), []),
    ],
    ids=["longer-labels", "stop-iteration-subclass", "list-and-text-labels", "no-labels"],
)
def test_names_from_the_labels(call_fe, recording_pd, table, names):
    recording_pd(pivot_table=lambda *a, **k: table)
    outcome = call_fe(*plain())
    assert outcome.error is None, outcome.message
    assert outcome.result is table
    assert table.columns == names
    assert table.resets == [((), {"inplace": True})]


def test_a_frame_without_columns_still_gets_its_index_back(call_fe, recording_pd):
    recording_pd(pivot_table=lambda *a, **k: pandas.DataFrame(index=pandas.Index([1, 2], name="k")))
    outcome = call_fe(*plain())
    assert outcome.error is None, outcome.message
    assert list(outcome.result.columns) == ["k"]
    assert list(outcome.result["k"]) == [1, 2]


def test_module_globals_named_print_and_str_change_nothing(call_fe, patch_globals):
    called = []
    patch_globals.set("print", lambda *a, **k: called.append("print"))
    patch_globals.set("str", lambda *a, **k: called.append("str") or "bad")
    outcome = call_fe(*plain())
    assert outcome.out == "(['k'], 'c', None, 'sum')\n"
    assert list(outcome.result.columns) == ["k", "c_values_x_sum", "c_values_y_sum"]
    assert called == []


def test_a_replaced_builtin_str_changes_nothing(python):
    # builtins.str is replaced only while the names are built: pandas itself
    # needs the real one.
    done = python(
        """
        import builtins, json, sys
        import pandas as pd
        import skorvin

        real_str = builtins.str

        def fake(*args):
            return "FAKE"

        class Table:
            def __iter__(self):
                return iter([("values", "x"), ("values", 2)])

            def reset_index(self, **kwargs):
                builtins.str = real_str

        def pivot_table(*args, **kwargs):
            builtins.str = fake
            return table

        table = Table()
        pd.pivot_table = pivot_table
        train = pd.DataFrame({"k": [1, 2], "c": ["x", "y"]})
        skorvin.FE_skorvin(train, train, ["k"], "c")
        sys.stdout.write(json.dumps(table.columns))
        """
    )
    assert json.loads(done.stdout.splitlines()[-1]) == ["c_values_x_sum", "c_values_2_sum"]
