"""Hostile argument values for FE_skorvin, and a worker that tries each of
them in one argument position of an otherwise valid call.

The worker runs in a subprocess (see test_bad_input.py), so a crash shows
as a failed test instead of a dead test run. It prints one JSON line per
case as soon as the case is done.
"""
import contextlib
import gc
import io
import json
import sys
import traceback

import pandas as pd

from helpers import SELECTOR

OTHER_CATEGORY = "品类"
POSITIONS = ("train", "test", "keys", "col", "val", "op", "predict_df")
BASES = {"override": SELECTOR, "plain": OTHER_CATEGORY}


class Boom(Exception):
    """Raised by the hostile objects' special methods."""


class RaisingRepr:
    def __repr__(self):
        raise Boom("__repr__")


class RaisingEq:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise Boom("__eq__")


class RaisingHash:
    def __hash__(self):
        raise Boom("__hash__")


class RaisingGetitem:
    def __getitem__(self, key):
        raise Boom("__getitem__")


class RaisingIter:
    def __iter__(self):
        raise Boom("__iter__")


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")


class RaisingTruth:
    def __bool__(self):
        raise Boom("__bool__")


class EqGivesRaisingTruth:
    __hash__ = object.__hash__

    def __eq__(self, other):
        return RaisingTruth()


def _multiindex_frame():
    frame = pd.DataFrame([[1, "5-6", "a"], [2, "1-2", "b"]])
    frame.columns = pd.MultiIndex.from_tuples([("用户标识", ""), (SELECTOR, "x"), (OTHER_CATEGORY, "y")])
    return frame


def _duplicate_columns_frame():
    frame = pd.DataFrame([[1, 3, "5-6", "a"], [2, 4, "1-2", "b"]])
    frame.columns = ["用户标识", "用户标识", SELECTOR, OTHER_CATEGORY]
    return frame


HOSTILE = {
    "None": lambda: None,
    "int": lambda: int("12345"),  # not one of the cached small ints
    "str": lambda: "abc",
    "tuple": lambda: ("用户标识",),
    "dict": lambda: {"用户标识": [1]},
    "set": lambda: {"用户标识"},
    "generator": lambda: (x for x in ["用户标识", SELECTOR]),
    "raising __repr__": RaisingRepr,
    "raising __eq__": RaisingEq,
    "raising __hash__": RaisingHash,
    "raising __getitem__": RaisingGetitem,
    "raising __iter__": RaisingIter,
    "raising __len__": RaisingLen,
    "__eq__ gives raising truth": EqGivesRaisingTruth,
    "huge int": lambda: 2 ** 100,
    "MultiIndex columns": _multiindex_frame,
    "duplicate columns": _duplicate_columns_frame,
}

# Lines of FE_skorvin that a failure may report.
LINES = {2211, 2212, 2213, 2214, 2215, 2217, 2218, 2219, 2220, 2222, 2225, 2226, 2228, 2230, 2231, 2232}


def valid_arguments(col):
    import skorvin

    train = pd.DataFrame({"用户标识": [5720, 26393, 10001], SELECTOR: ["5-6", "1-2", "5-6"],
                          OTHER_CATEGORY: ["a", "b", "a"]})
    test = pd.DataFrame({"用户标识": [80, 5720], SELECTOR: ["1-2", "5-6"], OTHER_CATEGORY: ["b", "b"]})
    # "sum" made anew, so that its reference count is this call's alone.
    return [train, test, ["用户标识"], col, None, "".join(["su", "m"]), skorvin.predict_df]


def _snapshot(value):
    if isinstance(value, pd.DataFrame):
        return value.copy(deep=True)
    if isinstance(value, (list, dict, set)):
        return type(value)(value)
    return None


def _same_content(value, snapshot):
    if isinstance(value, pd.DataFrame):
        return (value.equals(snapshot) and value.columns.equals(snapshot.columns)
                and value.index.equals(snapshot.index))
    if isinstance(value, (list, dict, set)):
        return value == snapshot
    return True


def _describe(error):
    entries = traceback.extract_tb(error.__traceback__)
    ours = [[e.filename, e.name, e.lineno] for e in entries
            if e.filename == "skorvin" or e.name.startswith("skorvin.")]
    try:
        message = str(error)
    except Exception as inner:  # a message that cannot be shown is a finding too
        message = "<str() raised %r>" % (inner,)
    return {"type": type(error).__name__, "message": message, "entries": ours}


def _call(args, record):
    import skorvin

    with contextlib.redirect_stdout(io.StringIO()) as out:
        try:
            result = skorvin.FE_skorvin(*args)
        except Exception as error:
            record["error"] = _describe(error)
        else:
            record["result"] = type(result).__name__
            record["result_is_argument"] = any(result is a for a in args)
            del result
    record["stdout"] = out.getvalue()


def try_case(position, case, base):
    """Calls FE_skorvin with one argument replaced; returns what was seen.

    The reference counts are compared around a second call with the same
    objects, so that what pandas caches on the first call does not count.
    None is left out: the whole process shares it. The type attribute cache
    keeps a reference to the last names looked up (pandas looks "sum" up as
    an attribute), so it is emptied before each count.
    """
    args = valid_arguments(BASES[base])
    index = POSITIONS.index(position)
    args[index] = HOSTILE[case]()
    snapshots = [_snapshot(a) for a in args]
    record = {"position": position, "case": case, "base": base}
    try:
        record["echo"] = str(tuple(args[2:6])) + "\n"
    except Exception:
        record["echo"] = None
    _call(args, record)
    first = dict(record)
    gc.collect()
    sys._clear_type_cache()
    before = [sys.getrefcount(a) for a in args]
    _call(args, {})
    gc.collect()
    sys._clear_type_cache()
    after = [sys.getrefcount(a) for a in args]
    record = first
    record["refcount_changes"] = {POSITIONS[i]: after[i] - before[i]
                                  for i in range(7) if after[i] != before[i] and args[i] is not None}
    consumed = position == "keys" and case == "generator"
    record["changed"] = [POSITIONS[i] for i in range(7)
                         if not (consumed and i == index) and not _same_content(args[i], snapshots[i])]
    return record


def main(position):
    for base in BASES:
        for case in HOSTILE:
            print(json.dumps(try_case(position, case, base), ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
