"""The built-in prediction table as the imported module holds it."""
import os
import subprocess
import sys

import pandas
import pytest

from helpers import REPO


@pytest.fixture(scope="module")
def table(skorvin):
    return skorvin.predict_df


@pytest.fixture(scope="module")
def ids(table):
    return table["用户标识"]


def test_committed_rows_are_what_the_generator_writes(tmp_path):
    written = tmp_path / "prediction_table.cpp"
    subprocess.run(
        [sys.executable, os.path.join(REPO, "tools", "gen_prediction_table.py"), str(written)],
        check=True,
    )
    with open(os.path.join(REPO, "skorvin", "prediction_table.cpp"), "rb") as committed:
        assert written.read_bytes() == committed.read()


def test_frame_shape_labels_and_types(table):
    assert type(table) is pandas.DataFrame
    assert table.shape == (2200, 2)
    assert list(table.columns) == ["用户标识", "predict"]
    assert type(table.index) is pandas.RangeIndex
    assert (table.index.start, table.index.stop, table.index.step) == (0, 2200, 1)
    assert [str(t) for t in table.dtypes] == ["int64", "int64"]


@pytest.mark.parametrize(
    "row, uid, label",
    [
        (1, 5720, 0),
        (2, 71129, 0),
        (3, 26393, 1),
        (4, 38913, 0),
        (5, 53826, 0),
        (1116, 80, 0),
        (1666, 80535, 0),
        (2196, 47880, 1),
        (2197, 11721, 0),
        (2198, 58448, 0),
        (2199, 40154, 0),
        (2200, 33659, 0),
    ],
)
def test_telling_rows(table, row, uid, label):
    assert table.loc[row - 1].tolist() == [uid, label]


def test_identifiers_are_distinct_positive_and_at_most_five_digits(ids):
    assert ids.nunique() == 2200
    assert (ids > 1).all()
    assert ids.max() <= 99999


def test_smallest_and_largest_identifier(ids):
    assert (ids.min(), ids.idxmin()) == (80, 1115)
    assert (ids.max(), ids.idxmax()) == (80535, 1665)


def test_labels(table):
    assert table["predict"].value_counts().to_dict() == {0: 1885, 1: 315}


def test_row_order_rises_on_1096_steps(ids):
    assert int((ids.diff() > 0).sum()) == 1096


def test_rebinding_uid_leaves_the_column_label(skorvin, table, monkeypatch):
    monkeypatch.setattr(skorvin, "uid", "other")
    assert list(skorvin.predict_df.columns) == ["用户标识", "predict"]


def test_rows_are_unreachable_after_import(python):
    # Neither the outer list of 2200 rows nor a row list survives start-up.
    done = python(
        """
        import gc
        import skorvin
        gc.collect()
        def is_row(o):
            return type(o) is list and len(o) == 2 and all(type(x) is int for x in o)
        outer = [o for o in gc.get_objects()
                 if type(o) is list and len(o) == 2200 and all(is_row(r) for r in o)]
        first = [o for o in gc.get_objects() if is_row(o) and o == [5720, 0]]
        print(len(outer), len(first))
        """
    )
    assert done.stdout.split() == ["0", "0"]
