"""Each fault in the table, checked by faults.run_case."""

import pytest

from faults import FAULTS, params, run_case


@pytest.mark.parametrize("build", params(FAULTS))
def test_fault(run_tool, stage, build):
    run_case(run_tool, stage, build)
