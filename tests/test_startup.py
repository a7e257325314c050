"""Start-up of skorvin: the globals it leaves, the path entry, the entry point
called again, the version check, failed start-ups and the installed module."""
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import warnings

import pytest

from helpers import REPO, run_python


def result(done):
    """The JSON document that the subprocess printed last."""
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


# The entry point of the built file, reachable from subprocess code.
ENTRY = """
import ctypes, os
init = ctypes.PyDLL(os.environ["SKORVIN_SO"]).PyInit_skorvin
init.restype = ctypes.py_object
"""


def test_import_binds_the_globals_and_appends_the_parent_dir(python):
    done = python(
        """
        import builtins, json, sys
        before = list(sys.path)
        import skorvin
        import pandas
        g = vars(skorvin)
        print(json.dumps(dict(
            pd=g["pd"] is pandas,
            sys=g["sys"] is sys,
            uid=[type(g["uid"]).__name__, g["uid"], len(g["uid"])],
            table=type(g["predict_df"]) is pandas.DataFrame,
            builtins=g["__builtins__"] is builtins,
            doc=g["__doc__"],
            pandas_global="pandas" in g,
            feature=callable(g.get("FE_skorvin", len)),
            entry=sys.modules["skorvin"] is skorvin,
            kept=sys.path[:len(before)] == before,
            added=sys.path[len(before):],
        )))
        """
    )
    assert result(done) == dict(
        pd=True,
        sys=True,
        uid=["str", "用户标识", 4],
        table=True,
        builtins=True,
        doc=None,
        pandas_global=False,
        feature=True,
        entry=True,
        kept=True,
        added=["../"],
    )


def test_pandas_import_does_not_go_through_builtins_import(python):
    # pandas is already loaded; only a lookup through __import__ would fail.
    done = python(
        """
        import builtins, pandas
        real = builtins.__import__
        def guarded(name, *args, **kwargs):
            if name == "pandas":
                raise ImportError("__import__ was consulted")
            return real(name, *args, **kwargs)
        builtins.__import__ = guarded
        import skorvin
        builtins.__import__ = real
        print(skorvin.pd is pandas)
        """
    )
    assert done.stdout.split() == ["True"]


def test_parent_dir_already_on_path_is_appended_again(python):
    done = python(
        """
        import json, sys
        sys.path.append("../")
        import skorvin
        print(json.dumps([sys.path.count("../"), sys.path[-2:]]))
        """
    )
    assert result(done) == [2, ["../", "../"]]


PATHS_WITH_OWN_APPEND = {
    "list subclass": """
        calls = []
        class Path(list):
            def append(self, item):
                calls.append(item)
                list.append(self, item)
        sys.path = Path(sys.path)
        """,
    "function attribute": """
        calls = []
        class Path:
            def __init__(self, items):
                self.items = list(items)
                self.append = lambda item: calls.append(item)
            def __iter__(self):
                return iter(self.items)
        sys.path = Path(sys.path)
        """,
    "built-in method attribute": """
        calls = []
        class Path:
            def __init__(self, items):
                self.items = list(items)
                self.append = calls.append
            def __iter__(self):
                return iter(self.items)
        sys.path = Path(sys.path)
        """,
}


@pytest.mark.parametrize("setup", PATHS_WITH_OWN_APPEND.values(), ids=list(PATHS_WITH_OWN_APPEND))
def test_path_with_its_own_append_gets_one_call(python, setup):
    done = python(
        "import json, sys\nimport pandas\n"
        + textwrap.dedent(setup)
        + """
import skorvin
print(json.dumps([[type(c).__name__, c] for c in calls]))
"""
    )
    assert result(done) == [["str", "../"]]


def test_no_warning_on_the_interpreter_it_was_built_for(python):
    done = python(
        """
        import json, warnings
        import pandas
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import skorvin
        print(json.dumps([[w.category.__name__, str(w.message)] for w in caught]))
        """
    )
    assert result(done) == []


def test_second_call_returns_the_same_module(skorvin, entry_point):
    parent_dirs = sys.path.count("../")
    before = sys.getrefcount(skorvin)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        again = entry_point()
    assert again is skorvin
    assert sys.getrefcount(skorvin) == before + 1
    assert caught == []
    assert sys.path.count("../") == parent_dirs


def test_later_call_finds_the_module_alive_after_every_other_reference_went(python, so_env):
    done = python(
        ENTRY
        + """
import gc, json, sys, weakref
import skorvin
ref = weakref.ref(skorvin)
del sys.modules["skorvin"], skorvin
gc.collect()
alive = ref() is not None
again = init()
print(json.dumps(dict(alive=alive, same=again is ref(), shape=list(again.predict_df.shape),
                      parent_dirs=sys.path.count("../"))))
""",
        env=so_env,
    )
    assert result(done) == dict(alive=True, same=True, shape=[2200, 2], parent_dirs=1)


# Start-up takes the builtins module that the module table holds at that
# moment; calls fall back to it even after the caller has put the real one
# back and dropped every other holder of the stand-in. One that a later
# start-up replaces stays too: a call may be reading it.
BUILTINS_STAND_IN = {
    "taken by the start-up": "import skorvin",
    "replaced by a later start-up": """
        real_pandas = sys.modules["pandas"]
        sys.modules["pandas"] = None
        try:
            import skorvin
        except ImportError:
            pass
        sys.modules["pandas"] = real_pandas
        sys.modules["builtins"] = builtins
        import skorvin
        """,
}

BUILTINS_DRIVER = """
import builtins, contextlib, gc, io, json, sys, types, weakref
import pandas
stand_in = types.ModuleType("builtins")
vars(stand_in).update(vars(builtins))
sys.modules["builtins"] = stand_in
IMPORT
sys.modules["builtins"] = builtins
for holder in [d for d in gc.get_referrers(stand_in)
               if type(d) is dict and d.get("__builtins__") is stand_in]:
    holder["__builtins__"] = builtins
alive = weakref.ref(stand_in)
del stand_in
gc.collect()
train = pandas.DataFrame({"k": [1, 2], "c": ["x", "y"]})
echo = io.StringIO()
with contextlib.redirect_stdout(echo):
    features = skorvin.FE_skorvin(train, train, ["k"], "c").to_dict("list")
    del skorvin.pd
    try:
        skorvin.FE_skorvin(train, train, ["k"], "c")
    except NameError as error:
        missing = str(error)
print(json.dumps(dict(alive=alive() is not None, features=features, echo=echo.getvalue(),
                      missing=missing)))
"""


@pytest.mark.parametrize("import_code", BUILTINS_STAND_IN.values(), ids=list(BUILTINS_STAND_IN))
def test_a_stand_in_builtins_module_outlives_its_other_holders(python, import_code):
    done = python(BUILTINS_DRIVER.replace("IMPORT", textwrap.dedent(import_code)))
    assert result(done) == dict(
        alive=True,
        features={"k": [1, 2], "c_values_x_sum": [2, 0], "c_values_y_sum": [0, 2]},
        echo="(['k'], 'c', None, 'sum')\n" * 2,
        missing="name 'pd' is not defined",
    )


def test_call_during_start_up_gets_the_partly_built_module(python, fake_pandas, so_env):
    fake = fake_pandas(
        ENTRY
        + """
import sys
partial = sys.modules["skorvin"]
before = sys.getrefcount(partial)
got = init()
seen = dict(
    same=got is partial,
    extra=sys.getrefcount(partial) - before,
    names=sorted(k for k in vars(got) if not k.startswith("__")),
    builtins="__builtins__" in vars(got),
    parent_dirs=sys.path.count("../"),
)
del got

class DataFrame:
    def __init__(self, rows):
        pass
"""
    )
    done = python(
        """
        import json, sys
        import skorvin
        import pandas
        print(json.dumps(dict(pandas.seen, final=skorvin is pandas.partial,
                              parent_dirs_after=sys.path.count("../"))))
        """,
        first_on_path=[fake],
        env=so_env,
    )
    assert result(done) == dict(
        same=True, extra=1, names=[], builtins=True, parent_dirs=0, final=True, parent_dirs_after=1
    )


BROKEN_PANDAS = 'raise ImportError("pandas is broken")'


@pytest.mark.parametrize(
    "pandas_source, outcome",
    [
        (None, ["module", True, [2200, 2]]),
        (BROKEN_PANDAS, ["ImportError", "pandas is broken"]),
    ],
    ids=["start-up succeeds", "start-up fails"],
)
def test_existing_module_table_entry_stays(python, fake_pandas, so_env, pandas_source, outcome):
    # An import would just hand back the entry, so the entry point is called directly.
    done = python(
        ENTRY
        + """
import json, sys
sentinel = object()
sys.modules["skorvin"] = sentinel
try:
    module = init()
except Exception as exc:
    outcome = [type(exc).__name__, str(exc)]
else:
    outcome = [type(module).__name__,
               all(name in vars(module) for name in ("pd", "sys", "uid", "predict_df")),
               list(module.predict_df.shape)]
print(json.dumps(dict(kept=sys.modules["skorvin"] is sentinel, outcome=outcome)))
""",
        first_on_path=[fake_pandas(pandas_source)] if pandas_source else [],
        env=so_env,
    )
    assert result(done) == dict(kept=True, outcome=outcome)


# Runs a failing start-up twice (import, then the entry point), then removes
# the fault and imports again in the same process. Hooks of a fake pandas
# report what they saw through note().
FAILURE_DRIVER = r"""
import ctypes, json, os, sys, traceback
observed = []
init = ctypes.PyDLL(os.environ["SKORVIN_SO"]).PyInit_skorvin
init.restype = ctypes.py_object
FAKE = os.environ.get("FAKE_DIR")


def where(filename):
    return "pandas" if FAKE and filename.startswith(FAKE) else filename


def attempt(start):
    path_before = list(sys.path)
    try:
        start()
    except Exception as exc:
        error = exc
    else:
        raise SystemExit("start-up did not fail")
    frames = traceback.extract_tb(error.__traceback__)
    names = [f.name for f in frames]
    at = names.index("init skorvin") if "init skorvin" in names else None
    tb, module_globals = error.__traceback__, None
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "init skorvin":
            module_globals = tb.tb_frame.f_globals
        tb = tb.tb_next
    seen = dict(
        type=type(error).__name__,
        message=str(error),
        entries=[[f.filename, f.lineno, f.name] for f in frames
                 if f.name == "init skorvin" or f.filename == "skorvin"],
        printed="".join(traceback.format_exception(type(error), error, error.__traceback__)),
        before=None if at is None else sorted({where(f.filename) for f in frames[:at]}),
        after=None if at is None else sorted({where(f.filename) for f in frames[at + 1:]}),
        globals=None if module_globals is None else {
            k: type(v).__name__ for k, v in module_globals.items() if not k.startswith("__")},
        in_modules="skorvin" in sys.modules,
        path_unchanged=list(sys.path) == path_before,
        appended=sys.path.count("../") - path_before.count("../"),
    )
    return module_globals, seen


SETUP
first_globals, first = attempt(lambda: __import__("skorvin"))
second_globals, second = attempt(init)
fresh = None not in (first_globals, second_globals) and first_globals is not second_globals
own = [vars(m) is g for (m, _), g in zip(observed, (first_globals, second_globals))]

sys.path = [p for p in sys.path if p != FAKE]
for name in list(sys.modules):
    if name == "pandas" or name.startswith("pandas."):
        del sys.modules[name]
HEAL
parent_dirs = sys.path.count("../")
import skorvin
import pandas
healed = dict(
    pd=skorvin.pd is pandas,
    real=not (FAKE and pandas.__file__.startswith(FAKE)),
    shape=list(skorvin.predict_df.shape),
    columns=list(skorvin.predict_df.columns),
    entry=sys.modules["skorvin"] is skorvin,
    appended=sys.path.count("../") - parent_dirs,
)
print(json.dumps(dict(first=first, second=second, fresh=fresh,
                      hooks=[list(info) for _, info in observed], own=own, healed=healed)))
"""

NOTE = """
import sys
import __main__

def note(*info):
    __main__.observed.append((sys.modules["skorvin"], info))
"""

BOUND_TO_LINE_6 = {"pd": "module", "sys": "module", "uid": "str", "predict_df": "list"}


def case(name, line, error, message, *, pandas="", setup="", args=(), heal="",
         bound=None, hooks=(), after=()):
    return pytest.param(
        dict(line=line, type=error, message=message, pandas=pandas, setup=setup, args=args,
             heal=heal, bound=bound, hooks=[list(h) for h in hooks], after=list(after)),
        id=name,
    )


FAILURES = [
    case(
        "pandas missing", 1, "ModuleNotFoundError", "No module named 'pandas'",
        pandas=None, args=["-S"], heal='sys.path.append(os.environ["SITE"])', bound={},
    ),
    case(
        "pandas raises ImportError", 1, "ImportError", "pandas is broken",
        pandas="""
            m = sys.modules["skorvin"]
            note(sorted(k for k in vars(m) if not k.startswith("__")), "__builtins__" in vars(m))
            raise ImportError("pandas is broken")
            """,
        bound={}, hooks=[([], True)] * 2, after=["pandas"],
    ),
    case(
        # The nested import is handed the half-made module, and the import
        # system keeps a copy of its dictionary: the later import must still
        # run start-up instead of making the module from that copy.
        "pandas imports skorvin again", 1, "ImportError", "pandas is broken",
        pandas="""
            m = sys.modules.pop("skorvin")
            import skorvin
            note(skorvin is m)
            raise ImportError("pandas is broken")
            """,
        bound={}, hooks=[(True,)] * 2, after=["pandas"],
    ),
    case(
        "sys.path is a tuple", 3, "AttributeError", "'tuple' object has no attribute 'append'",
        setup="sys.path = tuple(sys.path)", bound={"pd": "module", "sys": "module"},
    ),
    case(
        "path append raises", 3, "RuntimeError", "append refused",
        setup="""
            class Path(list):
                def append(self, item):
                    raise RuntimeError("append refused")
            sys.path = Path(sys.path)
            """,
        bound={"pd": "module", "sys": "module"}, after=["<string>"],
    ),
    case(
        "no DataFrame in pandas", 2208, "AttributeError",
        "module 'pandas' has no attribute 'DataFrame'", bound=BOUND_TO_LINE_6,
    ),
    case(
        "DataFrame raises", 2208, "ValueError", "DataFrame refused",
        pandas="""
            class DataFrame:
                def __init__(self, rows):
                    m = sys.modules["skorvin"]
                    note(rows is m.predict_df, len(rows),
                         all(type(r) is list and len(r) == 2 for r in rows), rows[0], rows[-1])
                    raise ValueError("DataFrame refused")
            """,
        bound=BOUND_TO_LINE_6, hooks=[(True, 2200, True, [5720, 0], [33659, 0])] * 2,
        after=["pandas"],
    ),
    case(
        "pd deleted before line 2208", 2208, "NameError", "name 'pd' is not defined",
        setup="""
            class Path(list):
                def append(self, item):
                    del sys.modules["skorvin"].pd
                    list.append(self, item)
            sys.path = Path(sys.path)
            """,
        bound={"sys": "module", "uid": "str", "predict_df": "list"},
    ),
    case(
        "predict_df deleted by DataFrame lookup", 2208, "NameError",
        "name 'predict_df' is not defined",
        pandas="""
            class Pandas:
                @property
                def DataFrame(self):
                    del sys.modules["skorvin"].predict_df
                    return lambda rows: None
            sys.modules["pandas"] = Pandas()
            """,
        bound={"pd": "Pandas", "sys": "module", "uid": "str"},
    ),
    case(
        "columns setter raises", 2209, "TypeError", "columns refused",
        pandas="""
            class DataFrame:
                def __init__(self, rows):
                    pass
                @property
                def columns(self):
                    return None
                @columns.setter
                def columns(self, labels):
                    note(sys.modules["skorvin"].predict_df is self, type(labels).__name__, labels)
                    raise TypeError("columns refused")
            """,
        bound=dict(BOUND_TO_LINE_6, predict_df="DataFrame"),
        hooks=[(True, "list", ["用户标识", "predict"])] * 2, after=["pandas"],
    ),
    case(
        "uid deleted by DataFrame", 2209, "NameError", "name 'uid' is not defined",
        pandas="""
            class DataFrame:
                def __init__(self, rows):
                    del sys.modules["skorvin"].uid
            """,
        bound={"pd": "module", "sys": "module", "predict_df": "DataFrame"},
    ),
    case(
        "predict_df deleted as the rows go", 2209, "NameError",
        "name 'predict_df' is not defined",
        # The rows are freed when the frame replaces them; this item goes with them.
        pandas="""
            class Dropper:
                def __del__(self):
                    m = sys.modules["skorvin"]
                    note(type(m.predict_df).__name__)
                    del m.predict_df
            class DataFrame:
                def __init__(self, rows):
                    rows.append(Dropper())
            """,
        bound={"pd": "module", "sys": "module", "uid": "str"}, hooks=[("DataFrame",)] * 2,
    ),
]


@pytest.mark.parametrize("fault", FAILURES)
def test_failed_start_up(fault, fake_pandas, so_env, tmp_path):
    env = dict(so_env, SITE=sysconfig.get_paths()["purelib"])
    if fault["pandas"] is not None:
        fake = fake_pandas(NOTE + textwrap.dedent(fault["pandas"]))
        env["FAKE_DIR"] = fake
        first_on_path = [fake]
    else:
        # Without the site directory an installed build is out of reach as
        # well, so a folder of its own holds a link to the built file.
        alone = tmp_path / "alone"
        alone.mkdir()
        built = so_env["SKORVIN_SO"]
        os.symlink(built, str(alone / os.path.basename(built)))
        first_on_path = [str(alone)]
    code = FAILURE_DRIVER.replace("SETUP", textwrap.dedent(fault["setup"])).replace(
        "HEAL", fault["heal"]
    )
    done = run_python(code, first_on_path=first_on_path, env=env, args=fault["args"])
    report = result(done)
    line = fault["line"]
    for run in report["first"], report["second"]:
        assert [run["type"], run["message"]] == [fault["type"], fault["message"]]
        assert run["entries"] == [["skorvin", line, "init skorvin"]]
        assert run["printed"].count("in init skorvin") == 1
        assert '  File "skorvin", line %d, in init skorvin\n' % line in run["printed"]
        assert set(run["before"]) <= {"<string>", "<frozen importlib._bootstrap>"}
        assert run["after"] == fault["after"]
        assert run["globals"] == fault["bound"]
        assert run["in_modules"] is False
        assert run["path_unchanged"] is (line <= 3)
        assert run["appended"] == (1 if line > 3 else 0)
    # The entry point ran start-up again instead of handing back the dead module.
    assert report["fresh"] is True
    assert report["hooks"] == fault["hooks"]
    assert report["own"] == [True] * len(fault["hooks"])
    assert report["healed"] == dict(
        pd=True, real=True, shape=[2200, 2], columns=["用户标识", "predict"], entry=True, appended=1
    )


# A start-up that fails must strand no function object: whether another
# start-up succeeded meanwhile or code took the function before it was bound,
# each function keeps working on its own module's globals.
STRANDED = {
    "start-up run while the failed module goes": """
        import weakref
        real_path, watch = sys.path, []

        class Path(list):
            def append(self, item):
                def import_again(ref):
                    sys.path = real_path
                    import skorvin
                watch.append(weakref.ref(sys.modules["skorvin"], import_again))
                raise RuntimeError("append refused")

        sys.path = Path(sys.path)
        failed = attempt()
        module = sys.modules["skorvin"]
        f = module.FE_skorvin
        """,
    "function taken before it was bound": """
        from helpers import take_function_at_binding
        taken = take_function_at_binding()
        failed = attempt()
        f, = taken
        module = None
        """,
}

STRANDED_DRIVER = """
import json, sys, traceback
import pandas


def attempt():
    try:
        import skorvin
    except RuntimeError as error:
        return [str(error), [e.lineno for e in traceback.extract_tb(error.__traceback__)
                             if e.filename == "skorvin"]]


def outcome(*args):
    try:
        return f(*args).to_dict("list")
    except Exception as error:
        entry = traceback.extract_tb(error.__traceback__)[-1]
        return [type(error).__name__, str(error), entry.filename, entry.lineno]


SETUP
train = pandas.DataFrame({"k": [1, 2], "c": ["x", "y"]})
test = pandas.DataFrame({"k": [2], "c": ["x"]})
called = outcome(train, test, ["k"], "c")
unbound = outcome(train)
own = f.__globals__ is (vars(module) if module else f.__globals__)
del f.__globals__["pd"]
without_pd = outcome(train, test, ["k"], "c")
print(json.dumps(dict(failed=failed, called=called, unbound=unbound, own=own,
                      without_pd=without_pd)))
"""


@pytest.mark.parametrize("setup", STRANDED.values(), ids=list(STRANDED))
def test_failed_start_up_strands_no_function(setup):
    done = run_python(STRANDED_DRIVER.replace("SETUP", textwrap.dedent(setup)))
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["failed"][0] in ("append refused", "binding refused")
    assert report["called"] == {"k": [1, 2], "c_values_x_sum": [1, 1], "c_values_y_sum": [0, 1]}
    assert report["unbound"] == [
        "TypeError", "FE_skorvin() takes at least 4 positional arguments (1 given)", "skorvin",
        2211]
    assert report["own"] is True
    # The function reads pd from its own globals, not from another run's.
    assert report["without_pd"] == ["NameError", "name 'pd' is not defined", "skorvin", 2215]


# Answers Py_GetVersion as a 3.7 interpreter would, to callers in the file
# named by SKORVIN_SO only.
VERSION_STAND_IN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

const char *Py_GetVersion(void)
{
    static char text[256];
    const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
    const char *version = real();
    const char *extension = getenv("SKORVIN_SO");
    Dl_info info;
    if (!extension || !dladdr(__builtin_return_address(0), &info) ||
        strcmp(info.dli_fname, extension) != 0)
        return version;
    strncpy(text, version, sizeof text - 1);
    text[2] = '7';
    return text;
}
"""

# The version warning's hook runs the entry point, whose nested start-up
# succeeds; then the hook returns, or raises so that the outer start-up fails.
NESTED_DRIVER = ENTRY + """
import gc, json, sys, traceback, warnings
import pandas
nested = []


def show(message, category, filename, lineno, file=None, line=None):
    if nested:
        return  # the nested start-up's own warning
    nested.append(None)
    nested[0] = init()
    if os.environ["HOOK"] == "raises":
        raise RuntimeError("hook refused")


warnings.showwarning = show
warnings.simplefilter("always")
try:
    import skorvin
    outer = "imported"
except RuntimeError as error:
    outer = str(error)
    del error
module, = nested
train = pandas.DataFrame({"k": [1, 2], "c": ["x", "y"]})
test = pandas.DataFrame({"k": [2], "c": ["x"]})
frame = module.FE_skorvin(train, test, ["k"], "c").to_dict("list")
same = dict(imported=outer != "imported" or skorvin is module,
            table=sys.modules["skorvin"] is module, entry_point=init() is module)
gc.collect()
# The module pointer's own reference, sys.modules, `nested`, `module` and the
# argument; an import adds the name skorvin and the interpreter's index of
# single-phase modules.
counts = sys.getrefcount(module) - 2 * (outer == "imported")
print(json.dumps(dict(outer=outer, frame=frame, same=same, counts=counts)))
"""


@pytest.fixture(scope="module")
def version_stand_in(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("version")
    source = folder / "version.c"
    source.write_text(VERSION_STAND_IN)
    library = folder / "version.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return str(library)


@pytest.mark.parametrize("hook", ["returns", "raises"])
def test_nested_start_up_from_the_version_warning(version_stand_in, so_env, hook):
    done = run_python(NESTED_DRIVER, env=dict(so_env, LD_PRELOAD=version_stand_in, HOOK=hook))
    assert done.returncode == 0, done.stderr[-2000:]
    report = json.loads(done.stdout.splitlines()[-1])
    assert report["outer"] == ("imported" if hook == "returns" else "hook refused")
    assert report["frame"] == {"k": [1, 2], "c_values_x_sum": [1, 1], "c_values_y_sum": [0, 1]}
    assert report["same"] == dict(imported=True, table=True, entry_point=True)
    assert report["counts"] == 5


# A key of sys.modules with the hash of "skorvin" whose first comparison
# once armed raises; the table's own lookup of "skorvin" meets it first.
RAISING_TABLE_KEY = ENTRY + """
import json, sys, traceback


class Colliding:
    armed = False

    def __hash__(self):
        return hash("skorvin")

    def __eq__(self, other):
        if Colliding.armed:
            Colliding.armed = False
            raise RuntimeError("lookup refused")
        return False


sys.modules[Colliding()] = None
sentinel = object()
SETUP
try:
    init()
except Exception as error:
    outcome = [type(error).__name__, str(error),
               [e.lineno for e in traceback.extract_tb(error.__traceback__)
                if e.filename == "skorvin"]]
else:
    outcome = "start-up succeeded"
entry = sys.modules.get("skorvin")
print(json.dumps(dict(outcome=outcome, entry="sentinel" if entry is sentinel else type(entry).__name__)))
"""


@pytest.mark.parametrize("setup, pandas_source, outcome, entry", [
    ('sys.modules["skorvin"] = sentinel\nColliding.armed = True', None,
     ["RuntimeError", "lookup refused", [1]], "sentinel"),
    # The failure path cannot tell whether the entry is its own, so it stays;
    # the exception that start-up fails with stands (as it always did).
    ("", 'import sys\nsys.modules["__main__"].Colliding.armed = True\n' + BROKEN_PANDAS,
     ["ImportError", "pandas is broken", [1]], "module"),
], ids=["entering the module", "forgetting the module"])
def test_module_table_lookup_that_raises(fake_pandas, so_env, setup, pandas_source, outcome,
                                         entry):
    done = run_python(RAISING_TABLE_KEY.replace("SETUP", setup), env=so_env,
                      first_on_path=[fake_pandas(pandas_source)] if pandas_source else [])
    assert result(done) == dict(outcome=outcome, entry=entry)


# Loads the built file on another interpreter; RECORD=1 records warnings
# instead of leaving them to the -W options.
LOAD_ELSEWHERE = """
import importlib.machinery, importlib.util, json, os, sys, traceback, warnings
path = os.environ["SKORVIN_SO"]
caught = []

def load():
    loader = importlib.machinery.ExtensionFileLoader("skorvin", path)
    spec = importlib.util.spec_from_file_location("skorvin", path, loader=loader)
    return importlib.util.module_from_spec(spec)

try:
    if os.environ.get("RECORD") == "1":
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            load()
    else:
        load()
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc),
               [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)
                if f.name == "init skorvin"]]
else:
    outcome = ["loaded"]
print(json.dumps(dict(outcome=outcome, in_modules="skorvin" in sys.modules,
                      warnings=[[w.category.__name__, str(w.message)] for w in caught])))
"""

MISMATCH = "compiletime version 3.6 of module 'skorvin' does not match runtime version %s"


def other_interpreter(version):
    found = sorted(
        glob.glob(os.path.expanduser("~/.pyenv/versions/%s*/bin/python%s" % (version, version)))
    )
    for candidate in found:
        if subprocess.run([candidate, "-c", "pass"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return candidate
    pytest.skip("no working Python %s found" % version)


def load_elsewhere(python, env, args=()):
    done = run_python(LOAD_ELSEWHERE, python=python, env=env, args=args)
    if done.returncode != 0 or not done.stdout.strip():
        return None, done
    report = json.loads(done.stdout.splitlines()[-1])
    if report["outcome"][0] == "ImportError" and "undefined symbol" in report["outcome"][1]:
        pytest.skip("this interpreter cannot load the built file: " + report["outcome"][1])
    return report, done


@pytest.mark.parametrize("version, shown", [("3.7", "3.7"), ("3.10", "3.1")])
def test_version_mismatch_as_error_stops_start_up(so_env, version, shown):
    report, done = load_elsewhere(other_interpreter(version), so_env, ["-W", "error::RuntimeWarning"])
    assert report is not None, done.stderr
    # No module object yet, so no traceback entry.
    assert report == dict(outcome=["RuntimeWarning", MISMATCH % shown, []], in_modules=False,
                          warnings=[])


@pytest.mark.parametrize("version, shown", [("3.7", "3.7"), ("3.10", "3.1")])
def test_version_mismatch_warns_and_start_up_goes_on(so_env, fake_pandas, version, shown):
    fake = fake_pandas('raise ImportError("fake pandas reached")')
    env = dict(so_env, RECORD="1", PYTHONPATH=fake)
    report, done = load_elsewhere(other_interpreter(version), env)
    if report is None:
        pytest.skip("start-up crashes on this interpreter past the warning: %s" % done.stderr[-300:])
    assert report == dict(
        outcome=["ImportError", "fake pandas reached", [["skorvin", 1, "init skorvin"]]],
        in_modules=False,
        warnings=[["RuntimeWarning", MISMATCH % shown]],
    )


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """Target directory of a pip install of a clean copy of the sources."""
    work = tmp_path_factory.mktemp("install")
    source = work / "source"
    shutil.copytree(REPO, str(source), ignore=shutil.ignore_patterns(
        ".git", ".venv", "build", "*.so", "*.egg-info", "__pycache__", ".pytest_cache"))
    target = work / "target"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--no-deps", "--no-build-isolation",
         "--no-index", "--target", str(target), str(source)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True, timeout=900,
        env=dict(os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"),
    )
    assert done.returncode == 0, done.stdout
    return target


def test_installed_module_imports_from_any_directory(installed):
    done = run_python(
        """
        import json, os, sys
        import skorvin
        print(json.dumps([os.path.dirname(skorvin.__file__), list(skorvin.predict_df.shape),
                          sys.path[-1]]))
        """,
        cwd="/",
        pythonpath=[str(installed)],
    )
    assert result(done) == [str(installed), [2200, 2], "../"]


@pytest.fixture(params=["in-place", "installed"])
def built_file(request, skorvin):
    if request.param == "in-place":
        return skorvin.__file__
    files = glob.glob(str(request.getfixturevalue("installed") / "skorvin*.so"))
    assert len(files) == 1, files
    return files[0]


def tool_output(*command):
    if shutil.which(command[0]) is None:
        pytest.skip("%s is not installed" % command[0])
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, check=True)
    return done.stdout


def test_does_not_link_the_interpreter_library(built_file):
    dynamic = tool_output("readelf", "-d", built_file)
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert not [line for line in needed if "libpython" in line]
    assert "(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic
    assert "libpython" not in tool_output("ldd", built_file)


def test_exports_only_the_entry_point(built_file):
    symbols = [line.split() for line in tool_output("nm", "-D", "--defined-only", built_file).splitlines()]
    functions = [fields[-1] for fields in symbols if fields[-2] in "TtWwi"]
    assert functions == ["PyInit_skorvin"]
