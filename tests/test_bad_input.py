"""Hostile arguments: never a crash, always a result or an exception that
names exactly one statement of FE_skorvin, and the arguments come back as
they went in."""
import io
import json
import sys
import traceback
from contextlib import redirect_stdout

import pytest

from helpers import EqRaisingKey, object_call, run_python
from hostile_objects import BASES, HOSTILE, LINES, POSITIONS, valid_arguments


@pytest.fixture(scope="module")
def worker_runs():
    """One subprocess per argument position, run when first needed."""
    runs = {}

    def get(position):
        if position not in runs:
            done = run_python("import hostile_objects; hostile_objects.main(%r)" % position)
            records = {}
            for line in done.stdout.splitlines():
                record = json.loads(line)
                records[record["base"], record["case"]] = record
            runs[position] = (done, records)
        return runs[position]

    return get


@pytest.mark.parametrize("base", list(BASES))
@pytest.mark.parametrize("case", list(HOSTILE))
@pytest.mark.parametrize("position", POSITIONS)
def test_hostile_argument(worker_runs, position, case, base):
    done, records = worker_runs(position)
    record = records.get((base, case))
    assert record is not None, "worker died before this case (exit %s): %s" % (
        done.returncode, done.stderr[-3000:])
    assert done.returncode == 0, done.stderr[-3000:]

    error = record.get("error")
    if error is None:
        assert record["result"] == "DataFrame"
        assert not record["result_is_argument"]
    else:
        assert error["entries"] != [], "no entry of the module in the traceback: %r" % error
        assert len(error["entries"]) == 1, error
        filename, name, line = error["entries"][0]
        assert (filename, name) == ("skorvin", "skorvin.FE_skorvin")
        assert line in LINES, error
    # The echo line is written by every call that gets past the echo.
    echoed = error is None or error["entries"][0][2] > 2212
    assert record["stdout"] == (record["echo"] if echoed else "")

    assert record["changed"] == [], "arguments changed: %r" % record["changed"]
    assert record["refcount_changes"] == {}, "reference counts moved: %r" % record["refcount_changes"]


# Keys inside the keyword dictionary.

class HashLaterKey(str):
    """Hashes like its text until armed; then hashing it raises."""

    armed = False

    def __hash__(self):
        if HashLaterKey.armed:
            raise LookupError("key __hash__")
        return str.__hash__(self)


def _module_entries(error):
    return [(e.filename, e.name, e.lineno) for e in traceback.extract_tb(error.__traceback__)
            if e.filename == "skorvin"]


KEYWORD_CASES = [
    # (id, positional count, keyword dict maker, expected exception, message or None)
    ("required key whose __eq__ raises", 3, lambda a: {EqRaisingKey("col"): a[3]},
     TypeError, "FE_skorvin() takes at least 4 positional arguments (3 given)"),
    ("optional key whose __eq__ raises", 4, lambda a: {EqRaisingKey("val"): "mean"},
     LookupError, "key __eq__"),
    ("unknown key whose __eq__ raises", 4, lambda a: {EqRaisingKey("bogus"): 1},
     TypeError, "FE_skorvin() got an unexpected keyword argument 'bogus'"),
    ("key whose __eq__ raises after a good one", 3,
     lambda a: {"col": a[3], EqRaisingKey("bogus"): 1},
     TypeError, "FE_skorvin() got an unexpected keyword argument 'bogus'"),
    ("non-str key", 4, lambda a: {("val",): 1},
     TypeError, "FE_skorvin() keywords must be strings"),
]


@pytest.mark.parametrize("positional, make_kwargs, expected, message",
                         [c[1:] for c in KEYWORD_CASES], ids=[c[0] for c in KEYWORD_CASES])
def test_hostile_keyword_key(skorvin, positional, make_kwargs, expected, message):
    args = valid_arguments("品类")
    kwargs = make_kwargs(args)
    snapshot = list(kwargs.items())
    counts = [sys.getrefcount(x) for item in snapshot for x in item]
    out = io.StringIO()
    with redirect_stdout(out), pytest.raises(expected) as caught:
        object_call(skorvin.FE_skorvin, tuple(args[:positional]), kwargs)
    assert str(caught.value) == message
    assert _module_entries(caught.value) == [("skorvin", "skorvin.FE_skorvin", 2211)]
    assert out.getvalue() == ""
    assert list(kwargs.items()) == snapshot
    del caught
    assert [sys.getrefcount(x) for item in snapshot for x in item] == counts


@pytest.mark.parametrize("text, outcome", [
    ("col", "bound"),
    ("bogus", "FE_skorvin() got an unexpected keyword argument 'bogus'"),
])
def test_key_whose_hash_raises_is_never_hashed(skorvin, text, outcome):
    args = valid_arguments("品类")
    expected = skorvin.FE_skorvin(*args) if outcome == "bound" else None
    kwargs = {HashLaterKey(text): args[3]}
    HashLaterKey.armed = True
    try:
        with redirect_stdout(io.StringIO()):
            if outcome == "bound":
                result = skorvin.FE_skorvin(*args[:3], **kwargs)
                assert result.equals(expected)
            else:
                with pytest.raises(TypeError) as caught:
                    skorvin.FE_skorvin(*args, **kwargs)
                assert str(caught.value) == outcome
                assert _module_entries(caught.value) == [("skorvin", "skorvin.FE_skorvin", 2211)]
    finally:
        HashLaterKey.armed = False
    assert list(kwargs) == [text]


def test_key_that_empties_the_dictionary_during_a_lookup(python):
    """The values already taken from the dictionary stay alive: a key's
    __eq__, run by the lookup of op, clears it while it holds the only
    references to keys and col."""
    done = python("""
        import gc, io, sys, weakref
        from contextlib import redirect_stdout
        import pandas as pd
        import skorvin
        from helpers import object_call

        class Keys(list):
            pass

        class Clearing(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                kwargs.clear()
                gc.collect()
                return False

        train = pd.DataFrame({"用户标识": [1, 2], "品类": ["a", "b"]})
        test = pd.DataFrame({"用户标识": [3], "品类": ["b"]})
        with redirect_stdout(io.StringIO()):
            expected = skorvin.FE_skorvin(train, test, ["用户标识"], "品类")
        kwargs = {"keys": Keys(["用户标识"]), "col": "".join(["品", "类"]), Clearing("op"): "mean"}
        watch = weakref.ref(kwargs["keys"])
        with redirect_stdout(io.StringIO()) as out:
            result = object_call(skorvin.FE_skorvin, (train, test), kwargs)
        assert kwargs == {}
        assert out.getvalue() == "(['用户标识'], '品类', None, 'sum')\\n", out.getvalue()
        assert result.equals(expected)
        assert watch() is None
        print("ok")
    """)
    assert done.stdout == "ok\n"
