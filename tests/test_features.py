"""What FE_skorvin returns: the cross-tabulated features, their column names
and the prediction override of the weekday-behaviour column."""
import inspect
import sys

import numpy as np
import pandas as pd
import pytest

from helpers import SELECTOR, UID

OVERRIDE = "星期几-行为类型_values_5-6_sum"


def reference(train, test, keys, col, val=None, op="sum", predict_df=None, uid=UID):
    """The features computed with plain pandas calls."""
    cols_sel = keys if col in keys else keys + [col]
    if val is not None:
        cols_sel = cols_sel + [val]
    df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
    df["values"] = 1
    df = pd.pivot_table(
        df,
        index=keys,
        values=["values" if val is None else val],
        columns=[col],
        aggfunc=op,
        fill_value=0,
    )
    df.columns = ["%s_%s_%s_%s" % (col, c[0], c[1], op) for c in df]
    df.reset_index(inplace=True)
    if col == SELECTOR:
        df = pd.merge(df, predict_df, on=uid, how="left")
        df[OVERRIDE] = df["predict"]
        df = df.drop("predict", axis=1)
    return df


def spread(series):
    return series.max() - series.min()


TRAIN = pd.DataFrame(
    {"k": [1, 2, 2, 3], "j": ["a", "a", "b", "b"], "c": ["x", "y", "x", "x"], "v": [1.5, 2.0, 4.0, 8.0]}
)
TEST = pd.DataFrame({"k": [3, 4], "j": ["a", "b"], "c": ["y", "z"], "v": [16.0, 32.0]})


@pytest.mark.parametrize(
    "train, test, args",
    [
        (TRAIN, TEST, (["k"], "c")),
        (TRAIN, TEST, (["k", "j"], "c")),
        (TRAIN, TEST, (["k"], "c", "v")),
        (TRAIN, TEST, (["k"], "c", "v", "mean")),
        (TRAIN, TEST, (["k"], "c", None, "count")),
        (TRAIN, TEST, (["k"], "c", "v", spread)),
        (TRAIN.set_index(pd.Index(list("pqrs"))), TEST.set_index(pd.Index(["p", "p"])), (["k"], "c")),
        (TRAIN.set_index(pd.Index([7, 7, 9, 9])), TEST.set_index(pd.Index([10, 11])), (["k"], "c", "v")),
        (TRAIN.iloc[:0], TEST, (["k"], "c")),
        (TRAIN, TEST.iloc[:0], (["j"], "c", "v")),
        (TRAIN.assign(c=[5, 6, 5, 5]), TEST.assign(c=[6, 7]), (["k"], "c")),
        # A false val is still a value column: only None means counting rows.
        (TRAIN.rename(columns={"v": 0}), TEST.rename(columns={"v": 0}), (["k"], "c", 0)),
        (TRAIN.rename(columns={"v": ""}), TEST.rename(columns={"v": ""}), (["k"], "c", "")),
        (TRAIN.rename(columns={"v": False}), TEST.rename(columns={"v": False}), (["k"], "c", False)),
    ],
    ids=[
        "defaults", "two-keys", "val", "mean", "count", "callable-op", "text-and-repeated-labels",
        "labels-not-from-0", "empty-train", "empty-test", "int-values-of-col", "val-0", "val-empty",
        "val-False",
    ],
)
def test_features_match_pandas(call_fe, train, test, args):
    outcome = call_fe(train, test, *args)
    assert outcome.error is None, outcome.message
    pd.testing.assert_frame_equal(outcome.result, reference(train, test, *args))


def test_names_join_col_value_and_op(call_fe):
    outcome = call_fe(TRAIN.assign(c=[5, 6, 5, 5]), TEST.assign(c=[6, 7]), ["k"], "c", "v", spread)
    assert list(outcome.result.columns) == ["k"] + [
        "c_v_%d_%s" % (value, spread) for value in (5, 6, 7)
    ]


@pytest.fixture
def users(skorvin):
    """Three users of the built-in table and one that it lacks."""
    table = skorvin.predict_df
    known = [int(table[UID].iloc[i]) for i in (0, 1, 2)]
    labels = [int(table["predict"].iloc[i]) for i in (0, 1, 2)]
    unknown = max(table[UID]) + 1
    return known, labels, unknown


def weekday_frames(known, unknown, values):
    train = pd.DataFrame({UID: known + [unknown], SELECTOR: values[:4]})
    test = pd.DataFrame({UID: [known[0]], SELECTOR: values[4:]})
    return train, test


def test_the_table_replaces_the_5_6_counts(call_fe, users, skorvin):
    known, labels, unknown = users
    train, test = weekday_frames(known, unknown, ["5-6", "1-1", "5-6", "5-6", "5-6"])
    outcome = call_fe(train, test, [UID], SELECTOR)
    assert outcome.error is None, outcome.message
    result = outcome.result
    assert list(result.columns) == [UID, "星期几-行为类型_values_1-1_sum", OVERRIDE]
    assert list(result[UID]) == sorted(known + [unknown])
    by_user = dict(zip(known, labels))
    expected = [by_user.get(u, np.nan) for u in result[UID]]
    np.testing.assert_array_equal(result[OVERRIDE].to_numpy(), np.array(expected, dtype=float))
    pd.testing.assert_frame_equal(
        result, reference(train, test, [UID], SELECTOR, predict_df=skorvin.predict_df)
    )


@pytest.mark.parametrize(
    "values, op, counted",
    [
        (["1-1", "1-2", "1-1", "1-2", "1-1"], "sum", ["星期几-行为类型_values_1-1_sum", "星期几-行为类型_values_1-2_sum"]),
        (["5-6", "1-1", "5-6", "5-6", "5-6"], "count", ["星期几-行为类型_values_1-1_count", "星期几-行为类型_values_5-6_count"]),
    ],
    ids=["no-5-6-value", "count"],
)
def test_the_override_column_is_added_beside_the_counts(call_fe, users, skorvin, values, op, counted):
    known, labels, unknown = users
    train, test = weekday_frames(known, unknown, values)
    outcome = call_fe(train, test, [UID], SELECTOR, None, op)
    assert outcome.error is None, outcome.message
    assert list(outcome.result.columns) == [UID] + counted + [OVERRIDE]
    pd.testing.assert_frame_equal(
        outcome.result, reference(train, test, [UID], SELECTOR, None, op, skorvin.predict_df)
    )


def test_an_explicit_table_is_merged_and_left_alone(call_fe):
    table = pd.DataFrame({UID: [2, 1], "predict": [1, 0]})
    train = pd.DataFrame({UID: [1, 2, 3], SELECTOR: ["5-6", "5-6", "1-1"]})
    outcome = call_fe(train, train.iloc[:0], [UID], SELECTOR, predict_df=table)
    assert outcome.error is None, outcome.message
    assert list(outcome.result[UID]) == [1, 2, 3]
    np.testing.assert_array_equal(outcome.result[OVERRIDE].to_numpy(), [0.0, 1.0, np.nan])
    assert "predict" not in outcome.result.columns
    assert list(table.columns) == [UID, "predict"]


def test_the_default_table_is_the_one_of_start_up(call_fe, patch_globals, users, skorvin):
    known, labels, unknown = users
    built_in = skorvin.predict_df
    patch_globals.set("predict_df", pd.DataFrame({UID: known, "predict": [9, 9, 9]}))
    train, test = weekday_frames(known, unknown, ["5-6", "1-1", "5-6", "5-6", "5-6"])
    outcome = call_fe(train, test, [UID], SELECTOR)
    pd.testing.assert_frame_equal(
        outcome.result, reference(train, test, [UID], SELECTOR, predict_df=built_in)
    )


def test_a_rebound_uid_is_the_merge_key(call_fe, recording_pd, patch_globals):
    user = "".join(["us", "er"])
    patch_globals.set("uid", user)
    stand_in = recording_pd()
    table = pd.DataFrame({user: [1, 2], "predict": [1, 0]})
    train = pd.DataFrame({user: [2, 1], SELECTOR: ["5-6", "1-1"]})
    outcome = call_fe(train, train, [user], SELECTOR, predict_df=table)
    assert outcome.error is None, outcome.message
    (merge,) = stand_in.calls("merge")
    assert merge[3] == {"on": id(user), "how": id("left")}
    assert list(merge[3]) == ["on", "how"]
    assert merge[2][1] == id(table)
    pd.testing.assert_frame_equal(
        outcome.result, reference(train, train, [user], SELECTOR, predict_df=table, uid=user)
    )


def test_a_deleted_uid_only_matters_to_the_weekday_column(call_fe, recording_pd, patch_globals, users):
    known, labels, unknown = users
    patch_globals.delete("uid")
    stand_in = recording_pd()
    train, test = weekday_frames(known, unknown, ["5-6", "1-1", "5-6", "5-6", "5-6"])
    outcome = call_fe(train, test, [UID], SELECTOR)
    outcome.failed_at(NameError, "name 'uid' is not defined", 2230)
    # merge is fetched, then uid is missed, so merge is never called.
    assert stand_in.log[-1] == ("getattr", "merge")
    other = call_fe(train.rename(columns={SELECTOR: "c"}), test.rename(columns={SELECTOR: "c"}), [UID], "c")
    assert other.error is None, other.message


class SelectorText(str):
    pass


class UnequalText(str):
    """Equal to itself, never to the plain weekday text."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        if type(other) is str and str.__eq__(other, SELECTOR):
            return False
        return str.__eq__(self, other)


class NoSelector:
    """A column name that is fine for pandas but whose comparison with the
    weekday text raises (or, with `truth`, gives an object whose truth
    test raises)."""

    def __init__(self, truth=False):
        self.truth = truth

    def __eq__(self, other):
        if type(other) is str and other == SELECTOR:
            if self.truth:
                return Untruthful()
            raise ArithmeticError("no comparison with the weekday column")
        return other is self

    def __hash__(self):
        return 7

    def __str__(self):
        return "odd"

    __repr__ = __str__


class Untruthful:
    def __bool__(self):
        raise ArithmeticError("no truth value")


@pytest.mark.parametrize(
    "col, merged",
    [
        ("星期几－行为类型", False),
        (SELECTOR + " ", False),
        # Same length and character width as the weekday text; they differ
        # only past its first 8 of 16 bytes.
        ("星期几-行为类别", False),
        ("星期几-用户类型", False),
        (SelectorText(SELECTOR), True),
        (UnequalText(SELECTOR), False),
        ("".join(["星期几", "-", "行为类型"]), True),
    ],
    ids=["full-width-dash", "longer", "last-character-differs", "middle-differs", "str-subclass",
         "str-subclass-unequal", "equal-text"],
)
def test_which_col_selects_the_override(call_fe, recording_pd, col, merged):
    stand_in = recording_pd(keep=["pivot_table"])
    train = pd.DataFrame({UID: [1, 2], col: ["5-6", "1-1"]})
    outcome = call_fe(train, train, [UID], col, predict_df=pd.DataFrame({UID: [1], "predict": [1]}))
    assert outcome.error is None, outcome.message
    assert bool(stand_in.calls("merge")) is merged
    if merged:
        assert list(outcome.result[OVERRIDE].fillna(-1)) == [1.0, -1.0]
    else:
        assert outcome.result is stand_in.results["pivot_table"][0]
        assert ("getattr", "merge") not in stand_in.log
        assert list(outcome.result.columns) == [UID] + [
            "%s_values_%s_sum" % (col, value) for value in ("1-1", "5-6")
        ]


@pytest.mark.parametrize("val", [None, "v"])
def test_pandas_receives_the_callers_objects(call_fe, recording_pd, val):
    stand_in = recording_pd(keep=["pivot_table"])
    keys, col, table = [UID], "".join(["星期几", "-行为类型"]), pd.DataFrame({UID: [1], "predict": [1]})
    train = pd.DataFrame({UID: [1, 2], SELECTOR: ["5-6", "1-1"], "v": [3, 4]})
    outcome = call_fe(train, train, keys, col, val, spread, table)
    assert outcome.error is None, outcome.message
    (concat,) = stand_in.calls("concat")
    assert concat[3] == {"axis": id(0)}
    (pivot,) = stand_in.calls("pivot_table")
    assert list(pivot[3]) == ["index", "values", "columns", "aggfunc", "fill_value"]
    kwargs = pivot[3]
    assert kwargs["index"][0] == id(keys)
    assert kwargs["values"][1] == [id("values" if val is None else val)]
    assert kwargs["columns"][1] == [id(col)]
    assert (kwargs["aggfunc"], kwargs["fill_value"]) == (id(spread), id(0))
    (merge,) = stand_in.calls("merge")
    assert merge[2] == (id(stand_in.results["pivot_table"][0]), id(table))


def test_col_none_skips_the_override(call_fe, recording_pd):
    table = pd.DataFrame([[2]], index=pd.Index([1], name="k"),
                         columns=pd.MultiIndex.from_tuples([("values", "x")]))
    stand_in = recording_pd(pivot_table=lambda *a, **k: table)
    train = pd.DataFrame({"k": [1], None: ["x"]})
    outcome = call_fe(train, train, ["k"], None)
    assert outcome.error is None, outcome.message
    assert outcome.result is table
    assert list(table.columns) == ["k", "None_values_x_sum"]
    assert ("getattr", "merge") not in stand_in.log


@pytest.mark.parametrize(
    "col, message",
    [(NoSelector(), "no comparison with the weekday column"), (NoSelector(truth=True), "no truth value")],
    ids=["eq-raises", "truth-raises"],
)
def test_a_failing_comparison_with_the_weekday_text(call_fe, recording_pd, col, message):
    stand_in = recording_pd()
    train = pd.DataFrame({UID: [1, 2], col: ["5-6", "1-1"]})
    outcome = call_fe(train, train, [UID], col)
    outcome.failed_at(ArithmeticError, message, 2228)
    assert stand_in.calls("pivot_table")
    assert ("getattr", "merge") not in stand_in.log


def test_an_op_that_empties_the_callers_keywords_changes_nothing(skorvin):
    def build(op):
        return dict(
            train=pd.DataFrame({UID: [1, 2, 1], "".join(["星期几", "-行为类型"]): ["5-6", "1-1", "5-6"]}),
            test=pd.DataFrame({UID: [2], SELECTOR: ["5-6"]}),
            keys=[UID],
            col="".join(["星期几", "-行为类型"]),
            val=None,
            op=op,
            predict_df=pd.DataFrame({UID: [2, 1], "predict": [0, 1]}),
        )

    arguments = build(None)

    def emptying(series):
        arguments.clear()
        return series.sum()

    arguments["op"] = emptying
    result = skorvin.FE_skorvin(**arguments)
    assert arguments == {}
    untouched = build(emptying)
    expected = reference(**untouched)
    pd.testing.assert_frame_equal(result, expected)


def test_a_callable_op_sees_no_frame_of_the_function(skorvin):
    seen = []

    def inspecting(series):
        frame = sys._getframe(1)
        chain = []
        while frame is not None:
            chain.append(frame.f_code)
            frame = frame.f_back
        seen.append(chain)
        assert not [f for f in inspect.stack() if f.function == "FE_skorvin"]
        return series.sum()

    skorvin.FE_skorvin(TRAIN, TEST, ["k"], "c", "v", inspecting)
    me = sys._getframe().f_code
    assert seen
    for chain in seen:
        assert not [c for c in chain if c.co_name == "FE_skorvin" or c.co_filename == "skorvin"]
        # Above the outermost pandas frame comes this test, nothing else.
        outermost = max(i for i, c in enumerate(chain) if "pandas" in c.co_filename)
        assert chain[outermost + 1] is me


def test_an_op_may_call_the_function_again(skorvin, capsys):
    inner = []

    def recursing(series):
        if not inner:
            inner.append(skorvin.FE_skorvin(TRAIN, TEST, ["j"], "c"))
        return series.sum()

    outer = skorvin.FE_skorvin(TRAIN, TEST, ["k"], "c", "v", recursing)
    assert capsys.readouterr().out == (
        "(['k'], 'c', 'v', %r)\n(['j'], 'c', None, 'sum')\n" % (recursing,)
    )
    pd.testing.assert_frame_equal(inner[0], reference(TRAIN, TEST, ["j"], "c"))
    pd.testing.assert_frame_equal(outer, reference(TRAIN, TEST, ["k"], "c", "v", recursing))
