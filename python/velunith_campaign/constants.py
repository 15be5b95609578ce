"""Physical constants in the units of the configuration: the library's
(through the binding) and the Galaxy's motion the halo is seen with. The
one place they are set; everything else imports them from here."""


def library_constants():
    """The library's constants in the units of the configuration."""
    from velunith import cvar

    kms = cvar.km / cvar.sec
    # Rounded to 9 digits: the units' round trip leaves the last bit.
    return (
        round(1.0 / kms, 6),
        round(cvar.rEarth / cvar.km, 9),
        round(cvar.vesc / kms, 9),
        round(cvar.v0 / kms, 9),
    )


#: Speed of light in km/s (Earth-frame speeds must stay below it), the Earth
#: radius in km, and the halo's default escape speed and most probable speed
#: in km/s: the library's constants (c, rEarth, vesc, v0).
C_KM_S, R_EARTH_KM, VESC_KM_S, V0_KM_S = library_constants()
#: Circular speed of the local standard of rest, km/s: 220 km/s, the halo's
#: most probable speed v0 of the Standard Halo Model, where v0 is the
#: circular speed.
V_LSR_KM_S = 220.0
#: The Sun's peculiar velocity relative to the local standard of rest, km/s,
#: galactic (U, V, W): Schoenrich, Binney & Dehnen, MNRAS 403 (2010) 1829.
V_PEC_KM_S = (11.1, 12.24, 7.25)
