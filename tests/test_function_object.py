"""The function object FE_skorvin: its type, attributes and defaults."""
import ast
import collections
import copy
import functools
import inspect
import pickle
import pydoc
import sys
import weakref

import pandas
import pytest

# A stand-in for pandas that records the table each merge is given, and
# frames that take the merge path; shared by the subprocess scripts below.
RECORDING_PANDAS = """
import pandas
import skorvin
from helpers import RecordingPandas

merged_with = []

def merge(left, right, **kwargs):
    merged_with.append(right)
    return pandas.merge(left, right, **kwargs)

skorvin.pd = RecordingPandas(merge=merge)
f = skorvin.FE_skorvin
table = skorvin.predict_df
train = pandas.DataFrame({"用户标识": [5720, 71129], "星期几-行为类型": ["5-6", "1-2"]})
test = pandas.DataFrame({"用户标识": [26393], "星期几-行为类型": ["5-6"]})
keys = ["用户标识"]
"""


def observe(python, code):
    """Runs `code` in a fresh interpreter; it ends by printing a literal."""
    done = python(code)
    return ast.literal_eval(done.stdout.strip().splitlines()[-1])


def test_attributes_right_after_import(python):
    seen = observe(python, """
        import sys
        import skorvin
        f = skorvin.FE_skorvin
        c = f.__code__
        defaults = f.__defaults__
        attribute_dict = f.__dict__
        annotations = f.__annotations__
        print(repr({
            "__name__": f.__name__,
            "__qualname__": f.__qualname__,
            "__module__": f.__module__,
            "__doc__": f.__doc__,
            "defaults type": type(defaults).__name__,
            "defaults": defaults[:2],
            "sum is the interned text": defaults[1] is sys.intern("sum"),
            "table is predict_df": defaults[2] is skorvin.predict_df,
            "__kwdefaults__": f.__kwdefaults__,
            "code": (c.co_argcount, c.co_kwonlyargcount, c.co_nlocals, c.co_varnames,
                     c.co_flags, c.co_stacksize, c.co_code, c.co_lnotab, c.co_consts,
                     c.co_names, c.co_freevars, c.co_cellvars, c.co_filename, c.co_name,
                     c.co_firstlineno),
            "globals is the module dict": f.__globals__ is skorvin.__dict__,
            "__closure__": f.__closure__,
            "__self__": f.__self__,
            "__dict__": (type(attribute_dict).__name__, attribute_dict,
                         attribute_dict is f.__dict__, attribute_dict is skorvin.__dict__),
            "__annotations__": (type(annotations).__name__, annotations,
                                annotations is f.__annotations__,
                                annotations is attribute_dict),
        }))
    """)
    assert seen == {
        "__name__": "FE_skorvin",
        "__qualname__": "FE_skorvin",
        "__module__": "skorvin",
        "__doc__": None,
        "defaults type": "tuple",
        "defaults": (None, "sum"),
        "sum is the interned text": True,
        "table is predict_df": True,
        "__kwdefaults__": None,
        "code": (7, 0, 10,
                 ("train", "test", "keys", "col", "val", "op", "predict_df", "cols_sel", "df", "c"),
                 # PyCode_New adds CO_NOFREE to the flags 3 it is given, having
                 # neither free nor cell variables.
                 inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS | inspect.CO_NOFREE,
                 0, b"", b"", (), (), (), (), "skorvin", "FE_skorvin", 2211),
        "globals is the module dict": True,
        "__closure__": None,
        "__self__": None,
        "__dict__": ("dict", {}, True, False),
        "__annotations__": ("dict", {}, True, False),
    }


# --- assignment and deletion -------------------------------------------------

class Text(str):
    pass


class Mapping(dict):
    pass


Pair = collections.namedtuple("Pair", "first second")

DELETE = object()     # the case deletes the attribute
SAME = object()       # the attribute then reads as the very object assigned
NEW_EMPTY = object()  # the attribute then reads as a new empty dict

SETTABLE = ["__name__", "__qualname__", "__module__", "__doc__", "__defaults__",
            "__kwdefaults__", "__annotations__", "__dict__"]


@pytest.fixture
def restored(skorvin):
    """The shared function object, with its settable attributes put back."""
    f = skorvin.FE_skorvin
    saved = {name: getattr(f, name) for name in SETTABLE}
    yield f
    for name, value in saved.items():
        setattr(f, name, value)


ACCEPTED = [
    ("__name__", "renamed", SAME),
    ("__name__", Text("renamed"), SAME),
    ("__qualname__", "Renamed", SAME),
    ("__qualname__", Text("Renamed"), SAME),
    ("__defaults__", (1, 2, 3), SAME),
    ("__defaults__", Pair(1, 2), SAME),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("func_defaults", (1, 2, 3), SAME),
    ("func_defaults", Pair(1, 2), SAME),
    ("func_defaults", None, None),
    ("func_defaults", DELETE, None),
    ("__kwdefaults__", {"val": 1}, SAME),
    ("__kwdefaults__", Mapping(val=1), SAME),
    ("__kwdefaults__", None, None),
    ("__kwdefaults__", DELETE, None),
    ("__dict__", {"colour": "red"}, SAME),
    ("__dict__", Mapping(colour="red"), SAME),
    ("__annotations__", {"train": int}, SAME),
    ("__annotations__", Mapping(train=int), SAME),
    ("__annotations__", None, NEW_EMPTY),
    ("__annotations__", DELETE, NEW_EMPTY),
    ("__module__", 42, SAME),
    ("__module__", DELETE, None),
    ("__doc__", "Cross-tabulates.", SAME),
    ("__doc__", 42, SAME),
    ("__doc__", DELETE, None),
]


@pytest.mark.parametrize("name, value, reads", ACCEPTED)
def test_accepted_assignment(restored, name, value, reads):
    f = restored
    before = getattr(f, name)
    if value is DELETE:
        delattr(f, name)
    else:
        setattr(f, name, value)
    after = getattr(f, name)
    if reads is SAME:
        assert after is value
    elif reads is NEW_EMPTY:
        assert type(after) is dict and after == {} and after is not before
        assert getattr(f, name) is after
    else:
        assert after is reads
    if name in ("__defaults__", "func_defaults"):
        assert f.__defaults__ is f.func_defaults


READONLY = "readonly attribute"
NOT_WRITABLE = "attribute '{}' of 'skorvin.function' objects is not writable"

REFUSED = [
    ("__name__", 1, TypeError, "__name__ must be set to a string object"),
    ("__name__", DELETE, TypeError, "__name__ must be set to a string object"),
    ("__qualname__", 1, TypeError, "__qualname__ must be set to a string object"),
    ("__qualname__", DELETE, TypeError, "__qualname__ must be set to a string object"),
    ("__defaults__", [None, "sum", None], TypeError, "__defaults__ must be set to a tuple object"),
    ("func_defaults", [None, "sum", None], TypeError, "__defaults__ must be set to a tuple object"),
    ("__kwdefaults__", [], TypeError, "__kwdefaults__ must be set to a dict object"),
    ("__dict__", [], TypeError, "__dict__ must be set to a dictionary, not a 'list'"),
    ("__dict__", DELETE, TypeError, "cannot delete __dict__"),
    ("__annotations__", [], TypeError, "__annotations__ must be set to a dict object"),
    ("__code__", (lambda: None).__code__, AttributeError, READONLY),
    ("__code__", DELETE, AttributeError, READONLY),
    ("__globals__", {}, AttributeError, READONLY),
    ("__globals__", DELETE, AttributeError, READONLY),
    ("__closure__", (), AttributeError, NOT_WRITABLE.format("__closure__")),
    ("__closure__", DELETE, AttributeError, NOT_WRITABLE.format("__closure__")),
    ("__self__", object(), AttributeError, NOT_WRITABLE.format("__self__")),
    ("__self__", DELETE, AttributeError, NOT_WRITABLE.format("__self__")),
]


@pytest.mark.parametrize("name, value, error, message", REFUSED)
def test_refused_assignment_leaves_the_value(restored, name, value, error, message):
    f = restored
    before = getattr(f, name)
    with pytest.raises(error) as raised:
        if value is DELETE:
            delattr(f, name)
        else:
            setattr(f, name, value)
    assert str(raised.value) == message
    assert getattr(f, name) is before


def test_other_attributes_land_in_the_attribute_dict(restored):
    f = restored
    f.colour = "red"
    assert f.__dict__ == {"colour": "red"}
    f.__dict__["size"] = 3
    assert f.size == 3
    del f.colour
    assert f.__dict__ == {"size": 3}
    with pytest.raises(AttributeError):
        f.colour


# --- cached defaults ---------------------------------------------------------

def test_defaults_are_read_once_and_kept(python):
    seen = observe(python, """
        import sys
        import skorvin
        f = skorvin.FE_skorvin
        table = skorvin.predict_df
        before = sys.getrefcount(table)
        first = f.__defaults__
        print(repr({
            "same on every read": first is f.__defaults__ is f.func_defaults,
            "kwdefaults": f.__kwdefaults__,
            "one reference for the cached tuple": sys.getrefcount(table) - before,
        }))
    """)
    assert seen == {"same on every read": True, "kwdefaults": None,
                    "one reference for the cached tuple": 1}


def test_kwdefaults_read_first_caches_the_defaults_tuple(python):
    seen = observe(python, """
        import gc
        import skorvin
        f = skorvin.FE_skorvin
        kwdefaults = f.__kwdefaults__
        cached = [o for o in gc.get_referents(f) if type(o) is tuple]
        print(repr({
            "kwdefaults": kwdefaults,
            "one tuple cached": len(cached),
            "defaults is that tuple": f.__defaults__ is cached[0],
            "items": (cached[0][:2], cached[0][2] is skorvin.predict_df),
        }))
    """)
    assert seen == {"kwdefaults": None, "one tuple cached": 1,
                    "defaults is that tuple": True, "items": ((None, "sum"), True)}


@pytest.mark.parametrize("assigned, value, read", [
    ("__defaults__", "(1, 2, 3)", "__kwdefaults__"),
    ("__defaults__", "None", "__kwdefaults__"),
    ("__kwdefaults__", "{'op': 'max'}", "__defaults__"),
])
def test_first_read_keeps_the_value_assigned_to_the_other(python, assigned, value, read):
    seen = observe(python, """
        import skorvin
        f = skorvin.FE_skorvin
        value = {value}
        f.{assigned} = value
        other = f.{read}
        defaults = f.__defaults__
        print(repr({{
            "assigned kept": getattr(f, "{assigned}") is value,
            "read": other if "{read}" == "__kwdefaults__" else (other[:2], other[2] is skorvin.predict_df),
        }}))
    """.format(assigned=assigned, value=value, read=read))
    expected_read = None if read == "__kwdefaults__" else ((None, "sum"), True)
    assert seen == {"assigned kept": True, "read": expected_read}


@pytest.mark.parametrize("change", ["f.__defaults__ = (1, 2, 3)",
                                    "f.func_defaults = ('x', 'y', 'z')",
                                    "del f.__defaults__",
                                    "f.__kwdefaults__ = {'val': 1, 'op': 2}"])
@pytest.mark.parametrize("read_first", [False, True])
def test_calls_ignore_assigned_defaults(python, change, read_first):
    seen = observe(python, RECORDING_PANDAS + """
if {read_first}:
    f.__defaults__
{change}
result = f(train, test, keys, "星期几-行为类型")
print(repr({{
    "merged with the captured table": len(merged_with) == 1 and merged_with[0] is table,
    "columns": list(result.columns),
}}))
    """.format(read_first=read_first, change=change))
    assert seen == {"merged with the captured table": True,
                    "columns": ["用户标识", "星期几-行为类型_values_1-2_sum",
                                "星期几-行为类型_values_5-6_sum"]}


def test_echo_shows_the_binding_defaults_after_assignment(restored, capsys):
    f = restored
    f.__defaults__ = ("v", "max", None)
    frame = pandas.DataFrame({"k": [1], "c": ["a"], "v": [5]})
    f(frame, frame, ["k"], "c")
    assert capsys.readouterr().out == "(['k'], 'c', None, 'sum')\n"


@pytest.mark.parametrize("read_first", [False, True])
def test_rebinding_the_global_table_changes_no_default(python, read_first):
    seen = observe(python, RECORDING_PANDAS + """
if {read_first}:
    f.__defaults__
skorvin.predict_df = pandas.DataFrame({{"用户标识": [1], "predict": [1]}})
defaults = f.__defaults__
f(train, test, keys, "星期几-行为类型")
print(repr({{
    "defaults keep the captured table": defaults[2] is table,
    "calls keep the captured table": merged_with[0] is table,
}}))
    """.format(read_first=read_first))
    assert seen == {"defaults keep the captured table": True,
                    "calls keep the captured table": True}


def test_table_changed_in_place_shows_through(python):
    seen = observe(python, RECORDING_PANDAS + """
table.loc[0, "predict"] = 7
result = f(train, test, keys, "星期几-行为类型")
print(repr({
    "defaults": int(f.__defaults__[2].loc[0, "predict"]),
    "override of uid 5720": int(result.loc[result["用户标识"] == 5720,
                                           "星期几-行为类型_values_5-6_sum"].iloc[0]),
}))
    """)
    assert seen == {"defaults": 7, "override of uid 5720": 7}


# --- the type --------------------------------------------------------------

def test_type_makes_no_instances_and_no_subclasses(skorvin):
    kind = type(skorvin.FE_skorvin)
    assert kind.__name__ == "function" and kind.__module__ == "skorvin"
    assert kind is not type(lambda: None)
    with pytest.raises(TypeError) as raised:
        kind()
    assert str(raised.value) == "cannot create 'skorvin.function' instances"
    with pytest.raises(TypeError) as raised:
        type("Sub", (kind,), {})
    assert str(raised.value) == "type 'skorvin.function' is not an acceptable base type"


def test_compares_and_hashes_by_identity(skorvin):
    f = skorvin.FE_skorvin
    assert f == f
    assert not (f != f)
    assert f != (lambda: None)
    assert hash(f) == object.__hash__(f)
    assert {f: 1}[f] == 1


def test_weak_reference(skorvin):
    f = skorvin.FE_skorvin
    ref = weakref.ref(f)
    assert ref() is f
    assert weakref.getweakrefs(f) == [ref]


def test_garbage_collector_sees_what_it_owns(python):
    seen = observe(python, """
        import gc
        import skorvin
        f = skorvin.FE_skorvin

        def owns(*expected):
            got = sorted(map(id, gc.get_referents(f)))
            return got == sorted(map(id, expected))

        fresh = owns(f.__qualname__, f.__module__, skorvin.__dict__, f.__code__,
                     skorvin.predict_df)
        defaults = f.__defaults__
        after_read = owns(f.__qualname__, f.__module__, skorvin.__dict__, f.__code__,
                          skorvin.predict_df, defaults, None)
        f.colour = "red"
        name = f.__name__
        after_set = owns(f.__qualname__, f.__module__, skorvin.__dict__, f.__code__,
                         skorvin.predict_df, defaults, None, f.__dict__, name)
        print(repr([gc.is_tracked(f), fresh, after_read, after_set]))
    """)
    assert seen == [True, True, True, True]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_refers_to_the_module_global(skorvin, protocol):
    f = skorvin.FE_skorvin
    data = pickle.dumps(f, protocol)
    assert b"FE_skorvin" in data and b"skorvin" in data
    assert pickle.loads(data) is f


def test_copies_are_the_function_itself(skorvin):
    f = skorvin.FE_skorvin
    assert f.__reduce__() == "FE_skorvin"
    assert copy.copy(f) is f
    assert copy.deepcopy(f) is f
    assert copy.deepcopy([f])[0] is f


def test_wraps_copies_the_function_attributes(skorvin):
    f = skorvin.FE_skorvin

    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__, wrapper.__doc__) == (
        "FE_skorvin", "FE_skorvin", "skorvin", None)
    assert wrapper.__wrapped__ is f
    assert wrapper.__annotations__ == {}
    assert str(inspect.signature(wrapper)) == str(inspect.signature(f))


def test_signature(skorvin):
    f = skorvin.FE_skorvin
    parameters = list(inspect.signature(f).parameters.values())
    assert [p.name for p in parameters] == ["train", "test", "keys", "col", "val", "op",
                                            "predict_df"]
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert [p.default for p in parameters[:4]] == [inspect.Parameter.empty] * 4
    assert parameters[4].default is None
    assert parameters[5].default is sys.intern("sum")
    assert parameters[6].default is skorvin.predict_df


def test_help_text(skorvin):
    text = pydoc.render_doc(skorvin.FE_skorvin, renderer=pydoc.plaintext)
    assert "function in module skorvin" in text.splitlines()[0]
    assert "FE_skorvin(train, test, keys, col, val=None, op='sum', predict_df=" in text


def test_binds_as_a_method(skorvin):
    f = skorvin.FE_skorvin

    class Holder:
        g = f

    holder = Holder()
    bound = holder.g
    assert type(bound).__name__ == "method"
    assert bound.__self__ is holder and bound.__func__ is f
    assert Holder.g is f
    assert Holder.__dict__["g"] is f
    assert f.__get__(None, Holder) is f
    assert f.__get__(holder).__self__ is holder
    assert repr(bound).startswith("<bound method FE_skorvin of <")


def test_repr_shows_qualname_and_address(restored):
    f = restored
    assert repr(f) == "<function FE_skorvin at {:#x}>".format(id(f))
    f.__qualname__ = "Holder.renamed"
    assert repr(f) == "<function Holder.renamed at {:#x}>".format(id(f))
