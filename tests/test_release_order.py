"""When a call lets go of what a statement made: each object as soon as it is
used up, in a fixed order, which Python code run by a release (a destructor,
a weakref callback) can see."""
import pytest


class Stop(Exception):
    pass


class Noted:
    """Notes its own release in the shared log."""

    def __init__(self, log, name):
        self.log = log
        self.name = name

    def __del__(self):
        self.log.append(("released", self.name))


class Function(Noted):
    """A pandas function or method that holds nothing it was fetched from,
    so that its release and that of its owner show apart."""

    def __init__(self, log, name, result):
        super().__init__(log, name)
        self.result = result

    def __call__(self, *args, **kwargs):
        self.log.append(("call", self.name))
        return self.result()


class Frame(Noted):
    """Subscripts give new noted objects; any attribute is a Function that
    gives the frame "df"; item assignment, the statement after the stacking,
    ends the call."""

    def __getitem__(self, key):
        self.log.append(("subscript", self.name))
        return Noted(self.log, self.name + "[cols_sel]")

    def __getattr__(self, name):
        log = self.log
        log.append(("getattr", name))
        return Function(log, name, lambda: Frame(log, "df"))

    def __setitem__(self, key, value):
        self.log.append(("setitem", key))
        raise Stop()


class Pandas:
    """Its functions give the frame "stacked"."""

    def __init__(self, log):
        self.log = log

    def __getattr__(self, name):
        log = self.log
        log.append(("getattr", name))
        return Function(log, name, lambda: Frame(log, "stacked"))


def test_stacking_releases_each_temporary_once_it_is_used(skorvin, patch_globals):
    # df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)
    log = []
    patch_globals.set("pd", Pandas(log))
    with pytest.raises(Stop):
        skorvin.FE_skorvin(Frame(log, "train"), Frame(log, "test"), ["k"], "c")
    assert log[:log.index(("setitem", "values"))] == [
        ("getattr", "concat"),
        ("subscript", "train"),
        ("subscript", "test"),
        ("call", "concat"),
        # concat, then its arguments: the list goes, and its items last first.
        ("released", "concat"),
        ("released", "test[cols_sel]"),
        ("released", "train[cols_sel]"),
        ("getattr", "reset_index"),
        ("released", "stacked"),
        ("call", "reset_index"),
        ("released", "reset_index"),
    ]
