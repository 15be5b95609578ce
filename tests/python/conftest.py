"""Fixtures shared by the binding tests."""

import pytest

import velunith


@pytest.fixture
def make_targets():
    """Factory: make_targets(n, first=0) is a new VectorTarget of the targets
    Target(str(i), i, i, float(i)) for i in range(first, first + n)."""

    def make(n, first=0):
        return velunith.VectorTarget(
            [velunith.Target(str(i), i, i, float(i)) for i in range(first, first + n)]
        )

    return make
