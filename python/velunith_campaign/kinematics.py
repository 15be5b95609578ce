"""Elastic-scattering kinematics of a dark-matter particle on a nucleus
(masses in GeV, speeds in km/s, recoil energies in keV): one function per
quantity, for the rates (lab) and the scans' cuts."""

import numpy as np

from .constants import C_KM_S


def reduced_mass(a, b):
    """The reduced mass of masses `a` and `b` (GeV)."""
    return a * b / (a + b)


def v_min_km_s(mN, mu_N, E_keV):
    """The slowest speed (km/s) that gives a recoil of `E_keV` (keV, a
    number or an array) on a nucleus of mass `mN` (GeV), `mu_N` (GeV) the
    reduced mass of the particle and the nucleus."""
    E = np.asarray(E_keV, dtype=float) * 1e-6  # GeV
    return np.sqrt(mN * E / 2.0) / mu_N * C_KM_S
