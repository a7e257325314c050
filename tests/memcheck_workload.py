"""Calls FE_skorvin along its main roads and its failure roads, for a run
under valgrind (scripts/memcheck.sh). Each outcome is checked, so a wrong
result fails the run as well."""
import io
import sys
import traceback

import pandas as pd

import skorvin
from helpers import SELECTOR, EqRaisingKey, object_call

F = skorvin.FE_skorvin

train = pd.DataFrame({"用户标识": [5720, 26393, 10001], SELECTOR: ["5-6", "1-2", "5-6"],
                      "品类": ["a", "b", "a"], "金额": [1.5, 2.0, 3.0]})
test = pd.DataFrame({"用户标识": [80, 5720], SELECTOR: ["1-2", "5-6"],
                     "品类": ["b", "b"], "金额": [4.0, 0.5]})
keys = ["用户标识"]


def fails(expected_type, line, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except expected_type as error:
        entries = traceback.extract_tb(error.__traceback__)
        ours = [(e.filename, e.name, e.lineno) for e in entries if e.filename == "skorvin"]
        assert ours == [("skorvin", "skorvin.FE_skorvin", line)], entries
        traceback.format_exception(type(error), error, error.__traceback__)
        return
    raise AssertionError("no %s" % expected_type.__name__)


class Raises:
    def __repr__(self):
        raise ValueError("repr")


class StandInPd:
    """Lets the pipeline reach the column naming with labels that are ints."""

    def concat(self, frames, axis):
        return pd.DataFrame({"x": [1]})

    def pivot_table(self, df, **kwargs):
        return [1, 2]


sink = io.StringIO()
real_stdout, sys.stdout = sys.stdout, sink
try:
    for _ in range(2):
        # Successful calls.
        assert "星期几-行为类型_values_5-6_sum" in F(train, test, keys, SELECTOR).columns
        assert list(F(train, test, keys, "品类").columns) == ["用户标识", "品类_values_a_sum", "品类_values_b_sum"]
        F(train, test, keys, "品类", "金额", "mean")
        F(train, test, keys, "品类", None, lambda s: s.sum())
        F(**dict(train=train, test=test, keys=keys, col=SELECTOR, val=None, op="sum",
                 predict_df=skorvin.predict_df))
        object_call(F, (train, test), {"keys": keys, "col": "品类", "op": "count"})

        # Binding failures.
        fails(TypeError, 2211, F, train, test, keys)
        fails(TypeError, 2211, F, *range(8))
        fails(TypeError, 2211, F, train, keys=keys, col="品类")
        fails(TypeError, 2211, object_call, F, (train, test, keys, "品类"), {1: 2})
        fails(TypeError, 2211, F, train, test, keys, "品类", col="品类")
        fails(TypeError, 2211, F, train, test, keys, "品类", values=1)
        fails(LookupError, 2211, object_call, F, (train, test, keys, "品类"),
              {EqRaisingKey("val"): None})
        fails(TypeError, 2211, object_call, F, (train, test, keys), {EqRaisingKey("col"): "品类"})

        # Failures of the body, one per statement.
        fails(ValueError, 2212, F, train, test, keys, Raises())
        fails(TypeError, 2213, F, train, test, 5, "品类")
        fails(TypeError, 2214, F, train, test, ("品类",), "品类", "金额")
        fails(TypeError, 2215, F, None, test, keys, "品类")
        fails(KeyError, 2215, F, train, test, ["nope"], "品类")
        fails(AttributeError, 2218, F, train, test, keys, "品类", None, "no_such_op")
        clash = pd.DataFrame({"品类_values_a_sum": [1], "品类": ["a"]})
        fails(ValueError, 2226, F, clash, clash, ["品类_values_a_sum"], "品类")
        fails(KeyError, 2231, F, train, test, keys, SELECTOR, None, "sum", skorvin.predict_df[["用户标识"]])
        fails(TypeError, 2230, F, train, test, keys, SELECTOR, None, "sum", None)

        skorvin.pd = StandInPd()
        try:
            fails(TypeError, 2225, F, train, test, keys, "品类")
        finally:
            skorvin.pd = pd
        uid = skorvin.uid
        del skorvin.uid
        try:
            fails(NameError, 2230, F, train, test, keys, SELECTOR)
        finally:
            skorvin.uid = uid
        del skorvin.pd
        try:
            fails(NameError, 2215, F, train, test, keys, "品类")
        finally:
            skorvin.pd = pd

    # The function object itself.
    assert F.__defaults__[2] is skorvin.predict_df
    assert F.__code__.co_firstlineno == 2211
    repr(F)
finally:
    sys.stdout = real_stdout

assert sink.getvalue().count("\n") == 34, sink.getvalue()
print("workload done")
