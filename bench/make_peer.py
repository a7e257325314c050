"""Writes bench/peer_skorvin.py: skorvin's statements as a plain Python
module, the version a user would write by hand. The rows come from
skorvin/prediction_table.cpp, so both sides carry the same table.

Run from anywhere: python bench/make_peer.py
"""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TABLE = os.path.join(ROOT, "skorvin", "prediction_table.cpp")
PEER = os.path.join(HERE, "peer_skorvin.py")

ROW = re.compile(r"^\s*\{(\d+),\s*([01])\},\s*$")


def read_rows():
    rows = []
    with open(TABLE, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                rows.append((int(m.group(1)), int(m.group(2))))
    if len(rows) != 2200 or len({r[0] for r in rows}) != 2200:
        raise SystemExit("unexpected table in %s: %d rows" % (TABLE, len(rows)))
    return rows


# The layout keeps skorvin's line numbers: row k on line 6 + k, the
# function on line 2211, so tracebacks of both sides point at the same lines.
HEAD = '''\
import pandas as pd
import sys
sys.path.append("../")

uid = "用户标识"
predict_df = [
'''

TAIL = '''\
]
predict_df = pd.DataFrame(predict_df)
predict_df.columns = [uid, "predict"]

def FE_skorvin(train, test, keys, col, val=None, op="sum", predict_df=predict_df):
    print((keys, col, val, op))
    cols_sel = keys if col in keys else keys + [col]
    if val is not None: cols_sel = cols_sel + [val]
    df = pd.concat([train[cols_sel], test[cols_sel]], axis=0).reset_index(drop=True)

    df["values"] = 1
    df = pd.pivot_table(df,
                        index=keys,
                        values=[val if val is not None else "values"],

                        columns=[col], aggfunc=op, fill_value=0)


    df.columns = [str(col) + "_" + str(c[0]) + "_" + str(c[1]) + "_" + str(op) for c in df]
    df.reset_index(inplace=True)

    if col == "星期几-行为类型":

        df = pd.merge(df, predict_df, on=uid, how="left")
        df["星期几-行为类型_values_5-6_sum"] = df["predict"]
        df = df.drop(*("predict",), axis=1)
    return df
'''


def main():
    rows = read_rows()
    text = HEAD + "".join("    [%d, %d],\n" % r for r in rows) + TAIL
    lines = text.splitlines()
    assert lines[6] == "    [%d, %d]," % rows[0] and lines[2210].startswith("def FE_skorvin")
    with open(PEER, "w", encoding="utf-8") as f:
        f.write(text)
    print("wrote", os.path.relpath(PEER, ROOT))


if __name__ == "__main__":
    main()
