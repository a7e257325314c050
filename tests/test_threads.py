"""Threads and re-entrancy. Each case runs in a subprocess of its own (see
thread_workloads.py), so a crash fails that case only."""
import pytest


@pytest.mark.parametrize("workload", [
    # several threads at once, with an op that yields the interpreter lock:
    # the same frames as serial calls, each thread's echo lines whole
    "concurrent_calls",
    # the first calls in the process, from many threads at once
    "first_calls_from_many_threads",
    # op calls FE_skorvin again; the outer call carries on with its own state
    "reentrant_op",
    # op rebinds skorvin.pd: only later lookups of that call see it
    "pd_rebound_mid_call",
    # op rebinds skorvin.uid: the merge of the same call uses the new name
    "uid_rebound_mid_call",
    # op empties the dictionary that F(**d) was called with
    "op_empties_the_keyword_dict",
    # op calls FE_skorvin again and again, up to the recursion limit
    "op_reenters_without_end",
])
def test_workload(python, workload):
    done = python("import thread_workloads; thread_workloads.%s()" % workload)
    assert done.stdout == "ok\n"
