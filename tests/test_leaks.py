"""Many calls of each kind neither grow the traced memory nor move the
reference counts of what every call touches."""
import gc
import sys
import tracemalloc
from contextlib import redirect_stdout

import pandas as pd
import pytest

from helpers import SELECTOR, EqRaisingKey, StandInFrame, object_call

WARM_UP = 30
# Growth of traced memory allowed over all the counted calls of one kind,
# whatever their number (about 100 bytes are seen). One object kept per call
# would exceed it: 200 calls x 56 bytes for the smallest tuple is 11 KiB.
BOUND = 8 * 1024

class NullSink:
    """Takes the echo lines without keeping them (a StringIO would grow)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class Selectable:
    """Stands in for a frame that train[cols_sel] is taken from."""

    def __getitem__(self, key):
        return self


class StandInPandas:
    """pandas without the work: pivot_table gives `labels`."""

    def __init__(self, labels):
        self.labels = labels

    def concat(self, frames, axis):
        return StandInFrame()

    def pivot_table(self, df, **kwargs):
        return self.labels() if self.labels else StandInFrame()

    def merge(self, left, right, on, how):
        raise AssertionError("not reached")


def module_line(tb):
    while tb is not None and tb.tb_frame.f_code.co_filename != "skorvin":
        tb = tb.tb_next
    return tb and tb.tb_lineno


def frames():
    train = pd.DataFrame({"用户标识": [5720, 26393], SELECTOR: ["5-6", "1-2"], "品类": ["a", "b"]})
    test = pd.DataFrame({"用户标识": [80], SELECTOR: ["1-2"], "品类": ["b"]})
    return train, test


def kinds(skorvin, monkeypatch):
    """id -> (number of calls, None or (exception type, line), preparation),
    where the preparation runs once and gives the call to repeat."""
    F = skorvin.FE_skorvin
    train, test = frames()
    keys = ["用户标识"]
    a, b, c, d = (object() for _ in range(4))
    own_table = skorvin.predict_df.copy()
    thing = Selectable()

    def ready(call):
        return lambda: call

    def labels_fail():
        # pivot_table of a stand-in pd gives labels that cannot be subscripted
        monkeypatch.setattr(skorvin, "pd", StandInPandas(lambda: [1]))
        return lambda: F(thing, thing, keys, "品类")

    def uid_missing():
        # a stand-in pd that gets to the merge cheaply
        monkeypatch.setattr(skorvin, "pd", StandInPandas(None))
        monkeypatch.delattr(skorvin, "uid")
        return lambda: F(thing, thing, keys, SELECTOR)

    def uid_missing_pandas():
        monkeypatch.delattr(skorvin, "uid")
        return lambda: F(train, test, keys, SELECTOR)

    return {
        "success": (400, None, ready(lambda: F(train, test, keys, "品类"))),
        "success with override": (300, None, ready(lambda: F(train, test, keys, SELECTOR))),
        "success, all by keyword": (200, None, ready(lambda: F(
            train=train, test=test, keys=keys, col=SELECTOR, val=None, op="sum", predict_df=own_table))),
        "too few positional": (10000, (TypeError, 2211), ready(lambda: F(a, b, c))),
        "too many positional": (10000, (TypeError, 2211), ready(lambda: F(a, b, c, d, a, b, c, d))),
        "required missing, keywords": (10000, (TypeError, 2211), ready(lambda: F(a, keys=c, col=d))),
        "non-str keyword": (10000, (TypeError, 2211), ready(lambda: object_call(F, (a, b, c, d), {5: a}))),
        "multiple values": (10000, (TypeError, 2211), ready(lambda: F(a, b, c, d, col=a))),
        "unexpected keyword": (10000, (TypeError, 2211), ready(lambda: F(a, b, c, d, values=a))),
        "required key's __eq__ raises": (10000, (TypeError, 2211), ready(
            lambda: object_call(F, (a, b, c), {EqRaisingKey("col"): d}))),
        "optional key's __eq__ raises": (10000, (LookupError, 2211), ready(
            lambda: object_call(F, (a, b, c, d), {EqRaisingKey("val"): a}))),
        "2215 train None": (10000, (TypeError, 2215), ready(lambda: F(None, test, keys, "品类"))),
        "2225 labels fail": (10000, (TypeError, 2225), labels_fail),
        "2230 uid missing": (10000, (NameError, 2230), uid_missing),
        "2230 uid missing, pandas": (200, (NameError, 2230), uid_missing_pandas),
    }


KINDS = [
    "success", "success with override", "success, all by keyword", "too few positional",
    "too many positional", "required missing, keywords", "non-str keyword", "multiple values",
    "unexpected keyword", "required key's __eq__ raises", "optional key's __eq__ raises",
    "2215 train None", "2225 labels fail", "2230 uid missing", "2230 uid missing, pandas",
]


@pytest.mark.parametrize("kind", KINDS)
def test_calls_do_not_leak(skorvin, monkeypatch, kind):
    # The table, the "sum" default and the user column name.
    watched = [skorvin.FE_skorvin.__defaults__[2], skorvin.FE_skorvin.__defaults__[1], skorvin.uid]
    times, expected, prepare = kinds(skorvin, monkeypatch)[kind]
    call = prepare()

    def once():
        try:
            call()
        except Exception as error:
            assert (type(error), module_line(error.__traceback__)) == expected, error
        else:
            assert expected is None

    with redirect_stdout(NullSink()):
        tracemalloc.start()
        try:
            for _ in range(WARM_UP):
                once()
            gc.collect()
            sys._clear_type_cache()
            refs_before = [sys.getrefcount(w) for w in watched]
            memory_before = tracemalloc.get_traced_memory()[0]
            for _ in range(times):
                once()
            gc.collect()
            sys._clear_type_cache()
            memory_after = tracemalloc.get_traced_memory()[0]
            refs_after = [sys.getrefcount(w) for w in watched]
        finally:
            tracemalloc.stop()
    assert refs_after == refs_before, "predict_df, 'sum', uid"
    assert memory_after - memory_before < BOUND, memory_after - memory_before
