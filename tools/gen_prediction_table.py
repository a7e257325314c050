#!/usr/bin/env python3
"""Writes skorvin/prediction_table.cpp: the 2200 built-in (user identifier, label) rows.

The rows are a generated stand-in with the table's documented properties, not
real predictions. The output depends only on SEED: the generator uses its own
pseudo-random sequence, so any Python 3 version writes the same file.

    python3 tools/gen_prediction_table.py [OUTPUT]
"""
import os
import sys

SEED = 20181207
ROWS = 2200
ONES = 315
RISING_STEPS = 1096
SMALLEST = (1116, 80)
LARGEST = (1666, 80535)

# Rows whose values are fixed: row number -> (user identifier, label).
TELLING_ROWS = {
    1: (5720, 0),
    2: (71129, 0),
    3: (26393, 1),
    4: (38913, 0),
    5: (53826, 0),
    SMALLEST[0]: (SMALLEST[1], 0),
    LARGEST[0]: (LARGEST[1], 0),
    2196: (47880, 1),
    2197: (11721, 0),
    2198: (58448, 0),
    2199: (40154, 0),
    2200: (33659, 0),
}

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)

    def below(self, n):
        # Rejection sampling keeps every value equally likely.
        limit = (1 << 64) - (1 << 64) % n
        while True:
            x = self.next()
            if x < limit:
                return x % n

    def shuffle(self, items):
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]


def rising_steps(uids):
    return sum(1 for a, b in zip(uids, uids[1:]) if b > a)


def generate():
    rng = SplitMix64(SEED)
    fixed_uids = {uid for uid, _ in TELLING_ROWS.values()}
    free_rows = [row for row in range(1, ROWS + 1) if row not in TELLING_ROWS]

    uids = {row: uid for row, (uid, _) in TELLING_ROWS.items()}
    taken = set(fixed_uids)
    for row in free_rows:
        while True:
            uid = SMALLEST[1] + 1 + rng.below(LARGEST[1] - SMALLEST[1] - 1)
            if uid not in taken:
                break
        taken.add(uid)
        uids[row] = uid

    labels = {row: label for row, (_, label) in TELLING_ROWS.items()}
    free_ones = ONES - sum(labels.values())
    free_labels = [1] * free_ones + [0] * (len(free_rows) - free_ones)
    rng.shuffle(free_labels)
    for row, label in zip(free_rows, free_labels):
        labels[row] = label

    # Swap identifiers between free rows until the count of rising steps fits.
    order = [uids[row] for row in range(1, ROWS + 1)]
    index = [row - 1 for row in free_rows]
    current = rising_steps(order)
    while current != RISING_STEPS:
        i = index[rng.below(len(index))]
        j = index[rng.below(len(index))]
        if i == j:
            continue
        order[i], order[j] = order[j], order[i]
        candidate = rising_steps(order)
        if abs(candidate - RISING_STEPS) < abs(current - RISING_STEPS):
            current = candidate
        else:
            order[i], order[j] = order[j], order[i]

    return [(order[row - 1], labels[row]) for row in range(1, ROWS + 1)]


def render(rows):
    lines = [
        "// Written by tools/gen_prediction_table.py; do not edit by hand.",
        "// A generated stand-in with the built-in table's documented properties.",
        '#include "prediction_table.h"',
        "",
        "namespace skorvin {",
        "",
        "const PredictionRow prediction_rows[prediction_row_count] = {",
    ]
    lines += ["    {%d, %d}," % row for row in rows]
    lines += ["};", "", "} // namespace skorvin", ""]
    return "\n".join(lines)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, os.pardir, "skorvin", "prediction_table.cpp")
    target = argv[1] if len(argv) > 1 else default
    with open(target, "w", encoding="utf-8") as out:
        out.write(render(generate()))


if __name__ == "__main__":
    main(sys.argv)
