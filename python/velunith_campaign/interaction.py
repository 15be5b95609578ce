"""The interaction model of a campaign's [particle]: the library's class and
its arguments for a form factor, fn/fp and mediator, shared by transport
(runner), rates (lab) and scans."""


def _vl():
    import velunith

    return velunith


def interaction_model(sigma, mass_GeV, pc):
    """velunith.SIModelDM of cross-section per nucleon `sigma` (1/GeV^2, for
    a mediator at q_ref = alpha m_e) and mass `mass_GeV` (GeV) with the form
    factor, fn/fp and mediator of the ParticleConfig `pc` (a massive
    mediator's mass in MeV). Raises RuntimeError with the library's message
    for values it refuses."""
    vl = _vl()
    if isinstance(pc.mediator, str):
        mediator, m_phi = pc.mediator, 0.0
    else:
        mediator, m_phi = "massive", pc.mediator * vl.cvar.MeV
    return vl.SIModelDM(sigma, mass_GeV, pc.form_factor, pc.fn_over_fp, mediator, m_phi)
