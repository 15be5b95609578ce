"""The random source: reproducibility, default seed and the draw formula."""

import math

import numpy as np
import pytest

import velunith


def first_mt19937_64_outputs(seed, n):
    """Reference outputs of the 64-bit Mersenne Twister (C++ std::mt19937_64),
    written out from its published definition."""
    w, nn, mm, r = 64, 312, 156, 31
    a = 0xB5026F5AA96619E9
    u, d = 29, 0x5555555555555555
    s, b = 17, 0x71D67FFFEDA60000
    t, c = 37, 0xFFF7EEE000000000
    l, f = 43, 6364136223846793005
    mask = (1 << 64) - 1
    mt = [seed & mask]
    for i in range(1, nn):
        mt.append((f * (mt[-1] ^ (mt[-1] >> (w - 2))) + i) & mask)
    idx = nn
    lower = (1 << r) - 1
    upper = ~lower & mask
    out = []
    for _ in range(n):
        if idx >= nn:
            for i in range(nn):
                x = (mt[i] & upper) | (mt[(i + 1) % nn] & lower)
                xa = x >> 1
                if x & 1:
                    xa ^= a
                mt[i] = mt[(i + mm) % nn] ^ xa
            idx = 0
        y = mt[idx]
        idx += 1
        y ^= (y >> u) & d
        y ^= (y << s) & b
        y ^= (y << t) & c
        y ^= y >> l
        out.append(y & mask)
    return out


def canonical(x):
    u = float(x) * 2.0**-64
    return u if u < 1.0 else math.nextafter(1.0, 0.0)


def draw_all(rn):
    return [rn.uniform_xi(), rn.uniform_phi(), rn.uniform_costheta(), rn.uniform_ab(-3.0, 7.5)]


def test_same_seed_same_sequence_across_operations():
    a, b = velunith.RandomNumber(42), velunith.RandomNumber(42)
    seq_a = [draw_all(a) for _ in range(200)]
    seq_b = [draw_all(b) for _ in range(200)]
    assert seq_a == seq_b
    assert seq_a != [draw_all(velunith.RandomNumber(43)) for _ in range(200)]


def test_default_seed_is_one():
    a, b = velunith.RandomNumber(), velunith.RandomNumber(seed=1)
    assert [a.uniform_phi() for _ in range(50)] == [b.uniform_phi() for _ in range(50)]


def test_draws_follow_the_engine_and_the_three_steps():
    ref = first_mt19937_64_outputs(5489, 10000)
    # The C++ standard fixes the 10000th output of a default-seeded engine.
    assert ref[-1] == 9981545732273789042
    rn = velunith.RandomNumber(5489)
    draws = [rn.uniform_xi() for _ in range(10000)]
    assert draws[0] == canonical(ref[0])
    assert draws[-1] == canonical(9981545732273789042)
    rn = velunith.RandomNumber(7)
    ref = first_mt19937_64_outputs(7, 4)
    assert rn.uniform_phi() == canonical(ref[0]) * (2 * math.pi - 0) + 0
    assert rn.uniform_costheta() == canonical(ref[1]) * 2.0 - 1.0
    assert rn.uniform_ab(3.0, 1.0) == canonical(ref[2]) * (1.0 - 3.0) + 3.0
    assert rn.uniform_ab(a=-2.0, b=5.0) == canonical(ref[3]) * 7.0 - 2.0


def test_ranges():
    rn = velunith.RandomNumber(3)
    phi = np.array([rn.uniform_phi() for _ in range(20000)])
    cos = np.array([rn.uniform_costheta() for _ in range(20000)])
    assert phi.min() >= 0 and phi.max() < 2 * math.pi
    assert cos.min() >= -1 and cos.max() < 1
    assert rn.uniform_ab(2.0, 2.0) == 2.0
    x = [rn.uniform_ab(3.0, 1.0) for _ in range(1000)]
    assert all(1.0 < v <= 3.0 for v in x)


def test_negative_seed_draws_from_the_device():
    v = velunith.RandomNumber(-1).uniform_xi()
    assert 0.0 <= v < 1.0


@pytest.mark.parametrize(
    "seed, error",
    [
        (1.0, TypeError),
        ("1", TypeError),
        (None, TypeError),
        (2**31, OverflowError),
        (-(2**31) - 1, OverflowError),
    ],
)
def test_seed_conversion_errors(seed, error):
    with pytest.raises(error, match=r"^in method 'new_RandomNumber', argument 1 of type 'int'$"):
        velunith.RandomNumber(seed)


def test_seed_accepts_bool_and_range_limits():
    assert velunith.RandomNumber(True).uniform_xi() == velunith.RandomNumber(1).uniform_xi()
    velunith.RandomNumber(2**31 - 1)
    velunith.RandomNumber(-(2**31))


def test_docstrings():
    R = velunith.RandomNumber
    assert R.uniform_costheta.__doc__ == "Sample uniform distribution on (-1, 1)."
    assert R.uniform_xi.__doc__ == "Sample uniform distribution on (0, 1)."
    assert R.uniform_ab.__doc__ == "Sample uniform distribution on (a, b)."
    assert "(0, 2" in R.uniform_phi.__doc__ and "\n" not in R.uniform_phi.__doc__
