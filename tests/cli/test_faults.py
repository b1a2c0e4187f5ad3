"""Each fault in the table: the exact diagnostic (a pattern where the cause
is libcurl's text), the exit status, standard output and what reached the
servers."""

import re

import pytest

from faults import FAULTS, KEY, params


@pytest.mark.parametrize("build", params(FAULTS))
def test_fault(run_tool, stage, build):
    case = build(stage)
    out = run_tool(*case.args, env=case.env, input=case.input, stdin=case.stdin)
    assert re.fullmatch(case.stderr, out.err), out.err[:4000]
    assert out.status == case.status
    same_output = out.stdout == case.stdout  # kept out of the assertion: it can be 10 MiB
    assert same_output, f"{len(out.stdout)} bytes on stdout: {out.stdout[:200]!r}"
    assert KEY.encode() not in out.stderr
    case.reached()
