"""Units and constants on cvar: exact values, identities, read-only access."""

import pytest

import velunith

cvar = velunith.cvar

# Exact double values (each decimal reads back to the same double).
EXACT = {
    "GeV": 1.0,
    "eV": 1e-09,
    "keV": 1e-06,
    "MeV": 0.001,
    "TeV": 1000.0,
    "PeV": 1000000.0,
    "fm": 5.067730717679396,
    "mm": 5067730717679.3955,
    "cm": 50677307176793.95,
    "m": 5067730717679396.0,
    "km": 5.067730717679396e18,
    "pc": 1.5637383064571541e32,
    "kpc": 1.5637383064571541e35,
    "Mpc": 1.563738306457154e38,
    "barn": 2568.1894626911317,
    "pb": 2.5681894626911317e-09,
    "sec": 1.5192674483352103e24,
    "minute": 9.115604690011262e25,
    "hour": 5.469362814006757e27,
    "day": 1.3126470753616216e29,
    "year": 4.794340907398235e31,
    "kg": 5.609588695983889e26,
    "gram": 5.609588695983889e23,
    "N": 1.2316181590410778e-06,
    "J": 6241509177.024217,
    "F": 5.723541023551887e26,
    "A": 1.2440647189916316e-06,
    "C": 1.8900670311862766e18,
    "mp": 0.93827208816,
    "mn": 0.93956542052,
    "me": 0.0005109989499999999,
    "mu": 0.93149410242,
    "rEarth": 3.2286512402335432e22,
    "v0": 0.0007338410094359344,
    "vesc": 0.0018145886778779471,
}


def test_exact_values():
    for name, value in EXACT.items():
        got = getattr(cvar, name)
        assert type(got) is float and got == value, name


def test_identities():
    assert cvar.m == 1e15 * cvar.fm
    assert cvar.C == cvar.A * cvar.sec
    assert cvar.hour == 60 * cvar.minute
    assert cvar.day == 24 * cvar.hour
    assert cvar.rEarth / cvar.km == 6371.0
    assert cvar.v0 * cvar.sec / cvar.km == 220.0
    # A year is the tropical year, not 365.25 days.
    assert cvar.year / cvar.sec == pytest.approx(31556925.1, rel=1e-15)
    assert cvar.year != 365.25 * cvar.day


@pytest.mark.parametrize("name", ["GeV", "C", "vesc", "km"])
def test_read_only(name):
    before = getattr(cvar, name)
    with pytest.raises(AttributeError, match=f"^Variable {name} is read-only.$"):
        setattr(cvar, name, 2.0)
    assert getattr(cvar, name) == before


def test_unknown_name():
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'nothing'$"):
        cvar.nothing
    with pytest.raises(AttributeError, match=r"^Unknown C global variable 'nothing'$"):
        cvar.nothing = 1.0


def test_str_and_repr():
    assert repr(cvar) == "<Swig global variables>"
    text = str(cvar)
    assert text.startswith("(") and text.endswith(")")
    names = text[1:-1].split(", ")
    # Registered in table order, listed last-registered first.
    order = list(EXACT)
    assert names[-len(order) :] == order[::-1]
    extra = names[: len(names) - len(order)]
    assert extra in ([], ["HomoEarth_radius2", "HomoEarth_density"])
