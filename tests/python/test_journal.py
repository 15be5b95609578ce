"""Work files that survive anything: the policy for existing files of run and
scan, resume checks against tampered journals, faults injected at fixed
writes of the journal and of the result file (full disk, SIGKILL, Ctrl-C),
closed and broken output streams, output paths, progress."""

import copy
import hashlib
import io
import os
import signal
import sqlite3
import subprocess
import sys

import pytest

pytest.importorskip("h5py")

from velunith_campaign import cli, journal, load_config, read_result, run_campaign  # noqa: E402
from velunith_campaign import scan as sc  # noqa: E402
from velunith_campaign.executor import Progress  # noqa: E402

CAMPAIGN = {
    "run": {
        "particles": 600,
        "seed": 5,
        "depths_km": [1.4],
        "Tcut_GeV": 1e-12,
        "chunk_size": 100,
        "events": 250,
    },
    "particle": {"model": "constant", "mass_GeV": 0.5, "sigma_cm2": 1e-34},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}
SCAN = {
    "run": {"particles": 1000, "seed": 7, "chunk_size": 250},
    "particle": {"model": "constant"},
    "earth": {"model": "homogeneous"},
    "scan": {"masses_GeV": [10.0], "sigmas_cm2": [1e-34, 1e-32]},
    "experiment": {
        "lab": "Gran Sasso",
        "target": "Xe",
        "threshold_keV": 1.0,
        "exposure_kg_day": 1e-4,
        "start": "2026-03-01",
        "sidereal_days": 0.25,
    },
}


def run_cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main([str(a) for a in argv], stdout=out, stderr=err)
    return code, out.getvalue(), err.getvalue()


@pytest.fixture(scope="module")
def reference():
    """The uninterrupted in-memory result of each kind of run."""
    return {
        "run": run_campaign(CAMPAIGN, threads=2, progress=False),
        "scan": sc.run_scan(SCAN, threads=2, progress=False),
    }


@pytest.fixture
def configs(tmp_path):
    (tmp_path / "c.toml").write_text(load_config(CAMPAIGN).to_toml())
    (tmp_path / "s.toml").write_text(sc.load_scan_config(SCAN).to_toml())
    return {"run": tmp_path / "c.toml", "scan": tmp_path / "s.toml"}


def same_as_reference(kind, out, reference):
    if kind == "run":
        return read_result(out).same_data(reference["run"])
    return sc.read_scan(out).same_data(reference["scan"])


def interrupt_at_commit(monkeypatch, k):
    """Ctrl-C (KeyboardInterrupt) inside the k-th chunk's transaction."""
    calls = [0]

    def hook(name):
        if name == "commit":
            calls[0] += 1
            if calls[0] == k:
                raise KeyboardInterrupt

    monkeypatch.setattr(journal, "FAULT_HOOK", hook)


def interrupted_run(kind, out, monkeypatch):
    """Leaves the journal of a run into `out` stopped in its 3rd chunk's
    transaction (two complete chunks)."""
    interrupt_at_commit(monkeypatch, 3)
    with pytest.raises(KeyboardInterrupt):
        if kind == "run":
            run_campaign(CAMPAIGN, threads=1, progress=False, out=out)
        else:
            sc.run_scan(SCAN, threads=1, progress=False, out=out)
    monkeypatch.setattr(journal, "FAULT_HOOK", None)
    assert journal.complete_chunks(journal.journal_path(out)) == 2


EARLIER = b"an earlier result"
EARLIER_PART = b"an earlier version's HDF5 work file"
OLD_WORK_FILE = "is a work file of an earlier version of velunith, which cannot be resumed"

# What is at the output before the command (nothing, an interrupted run's
# journal, an earlier result, both, an earlier version's work file), its flags, and what must happen: exit
# status and a text of its message (None: the run is complete and equals
# the uninterrupted run).
POLICY = [
    ("nothing", [], 0, None),
    ("nothing", ["--resume"], 1, "no interrupted run to resume"),
    ("nothing", ["--restart"], 0, None),
    ("journal", [], 1, "left this journal (2 complete chunks): continue it with --resume"),
    ("journal", ["--resume"], 0, None),
    ("journal", ["--restart"], 0, None),
    (
        "result",
        [],
        1,
        "exists (an earlier result): choose another output, or replace it with --restart",
    ),
    ("result", ["--resume"], 1, "is complete: nothing to resume"),
    ("result", ["--restart"], 0, None),
    ("both", [], 1, "--restart"),
    ("both", ["--resume"], 0, None),
    ("journal", ["--resume", "--restart"], 1, "give --resume or --restart, not both"),
    ("part", [], 1, OLD_WORK_FILE + ": run anew with --restart"),
    ("part", ["--resume"], 1, OLD_WORK_FILE),
    ("part", ["--restart"], 0, None),  # and the work file is left in place
]


@pytest.mark.parametrize("kind", ["run", "scan"])
@pytest.mark.parametrize("before, flags, code, message", POLICY)
def test_existing_files_policy_is_one_for_run_and_scan(
    kind, before, flags, code, message, tmp_path, configs, reference, monkeypatch
):
    out = tmp_path / "out.h5"
    jpath = journal.journal_path(out)
    if before in ("journal", "both"):
        interrupted_run(kind, out, monkeypatch)
    if before in ("result", "both"):
        out.write_bytes(EARLIER)
    part = tmp_path / ".out.h5.part"
    if before == "part":
        part.write_bytes(EARLIER_PART)
    files = {p: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith(".out")}
    got, _, err = run_cli(kind, configs[kind], "--out", out, "--quiet", *flags)
    assert got == code, err
    if message is None:
        assert same_as_reference(kind, out, reference)
        assert not os.path.exists(jpath)
        left = [part.name] if before == "part" else []
        assert sorted(p.name for p in tmp_path.iterdir()) == left + ["c.toml", "out.h5", "s.toml"]
        if before == "part":
            assert part.read_bytes() == EARLIER_PART
    else:
        assert message in err, err
        # A refusal changes nothing: the journal and the earlier result stay.
        assert {p: p.read_bytes() for p in files} == files
        if before in ("result", "both"):
            assert out.read_bytes() == EARLIER


@pytest.mark.parametrize("kind", ["run", "scan"])
def test_resume_file_beside_an_earlier_versions_work_file_is_refused(kind, tmp_path):
    out = tmp_path / "out.h5"
    part = tmp_path / ".out.h5.part"
    part.write_bytes(EARLIER_PART)
    code, _, err = run_cli(kind, "--resume", out, "--quiet")
    assert code == 1 and OLD_WORK_FILE in err and "--restart" in err, err
    assert sorted(os.listdir(tmp_path)) == [part.name] and part.read_bytes() == EARLIER_PART


def test_resume_file_without_config_and_a_changed_configuration(
    tmp_path, configs, reference, monkeypatch
):
    for kind in ("run", "scan"):
        out = tmp_path / (kind + ".h5")
        interrupted_run(kind, out, monkeypatch)
        # Another seed: refused, naming what differs; the journal is kept.
        code, _, err = run_cli(kind, configs[kind], "--out", out, "--resume", "--seed", 6)
        if kind == "run":
            assert code == 1 and "another configuration: run.seed was 5, now 6" in err, err
        else:
            assert code == 2  # scan has no --seed: parse error, nothing touched
        assert os.path.exists(journal.journal_path(out))
        code, _, err = run_cli(kind, "--resume", out, "--quiet")
        assert code == 0, err
        assert same_as_reference(kind, out, reference)


# ---------------------------------------------------------------------------
# Tampered journals
# ---------------------------------------------------------------------------


def tamper_flip(db):
    (data,) = db.execute("SELECT data FROM state").fetchone()
    flipped = bytearray(data)
    flipped[len(flipped) // 2] ^= 0x01
    db.execute("UPDATE state SET data = ?", (bytes(flipped),))


def tamper_counts(db):
    # The state's particle count edited and its checksum recomputed as a
    # plain hash of the new bytes.
    (data,) = db.execute("SELECT data FROM state").fetchone()
    d = journal.unpack(data)
    d["particles"] *= 2
    new = journal.pack(d)
    checksum = hashlib.blake2b(new, digest_size=32).hexdigest()
    db.execute("UPDATE state SET data = ?, checksum = ?", (new, checksum))


def tamper_chunks(db):
    db.execute("UPDATE state SET chunks = chunks + 2")


def tamper_config(db):
    (text,) = db.execute("SELECT value FROM header WHERE key = 'config_json'").fetchone()
    text = text.replace('"mass_GeV": 0.5', '"mass_GeV": 0.7')
    db.execute("UPDATE header SET value = ? WHERE key = 'config_json'", (text,))


def tamper_config_and_digest(db):
    tamper_config(db)
    (text,) = db.execute("SELECT value FROM header WHERE key = 'config_json'").fetchone()
    db.execute("UPDATE header SET value = ? WHERE key = 'config_sha256'", (journal.digest(text),))


def tamper_version(db):
    db.execute("UPDATE header SET value = 'other' WHERE key = 'version'")


def tamper_drop_record(db):
    db.execute("DELETE FROM records WHERE chunk = 0")


@pytest.mark.parametrize(
    "tamper, message",
    [
        (tamper_flip, "does not match its checksum"),
        (tamper_counts, "does not match its checksum"),
        (tamper_chunks, "does not match its checksum"),
        (tamper_config, "its configuration does not match its checksum"),
        (tamper_config_and_digest, "does not match its checksum"),
        (tamper_version, "the interrupted run used velunith other"),
        (tamper_drop_record, "keeps events of 100 particles, not 200"),
    ],
)
def test_tampered_journals_are_refused(tmp_path, monkeypatch, tamper, message):
    out = tmp_path / "t.h5"
    interrupted_run("run", out, monkeypatch)
    db = sqlite3.connect(journal.journal_path(out), isolation_level=None)
    tamper(db)
    db.close()
    code, _, err = run_cli("run", "--resume", out, "--quiet")
    assert code == 1 and message in err, err
    assert not out.exists() and os.path.exists(journal.journal_path(out))


def test_a_journal_of_an_edited_configuration_is_refused_against_its_config(
    tmp_path, configs, monkeypatch
):
    out = tmp_path / "t.h5"
    interrupted_run("run", out, monkeypatch)
    db = sqlite3.connect(journal.journal_path(out), isolation_level=None)
    tamper_config_and_digest(db)
    db.close()
    code, _, err = run_cli("run", configs["run"], "--out", out, "--resume", "--quiet")
    assert code == 1 and "another configuration: particle.mass_GeV was 0.7, now 0.5" in err, err


# ---------------------------------------------------------------------------
# Faults at fixed writes: full disk, SIGKILL, Ctrl-C
# ---------------------------------------------------------------------------

# A child that runs the command line and, at the k-th time the run reaches
# the named write, kills itself (SIGKILL), sends itself Ctrl-C (SIGINT) or
# fails the write as a full disk does.
FAULTY = """
import errno, os, signal, sqlite3, sys
from velunith_campaign import cli, journal
where, at, action = sys.argv[1], int(sys.argv[2]), sys.argv[3]
calls = [0]
def hook(name):
    if name != where:
        return
    calls[0] += 1
    if calls[0] != at:
        return
    if action == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if action == "int":
        os.kill(os.getpid(), signal.SIGINT)
    if action == "full":
        if name in ("create", "commit", "commit-inside"):
            raise sqlite3.OperationalError("database or disk is full")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
journal.FAULT_HOOK = hook
sys.exit(cli.main(sys.argv[4:]))
"""

# Writes of the campaign (6 chunks): the journal's creation, the start of
# the 1st and 4th chunk's transaction, the inside of the 6th, the result
# file's writing, read-back, sync and rename, and the journal's removal.
POINTS = [
    ("create", 1),
    ("commit", 1),
    ("commit", 4),
    ("commit-inside", 6),
    ("store", 1),
    ("verify", 1),
    ("fsync", 1),
    ("rename", 1),
    ("remove", 1),
]


def faulty(tmp_path, config, where, at, action):
    out = tmp_path / "f.h5"
    argv = ["run", str(config), "--out", str(out), "--workers", "1", "--quiet"]
    p = subprocess.run(
        [sys.executable, "-c", FAULTY, where, str(at), action] + argv,
        capture_output=True,
        text=True,
        timeout=300,
        # Ctrl-C's default action in the child even if these tests were
        # started with SIGINT ignored (a shell's background job).
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    return p, out


@pytest.mark.parametrize("action", ["kill", "full", "int"])
@pytest.mark.parametrize("where, at", POINTS)
def test_a_fault_at_any_write_leaves_a_state_that_resumes_to_the_uninterrupted_result(
    tmp_path, configs, reference, where, at, action
):
    p, out = faulty(tmp_path, configs["run"], where, at, action)
    jpath = journal.journal_path(out)
    after_rename = where == "remove"
    if action == "kill":
        assert p.returncode == -signal.SIGKILL
    elif action == "full":
        if after_rename:  # removing the journal is not a write that can fail so
            assert p.returncode == 1
        else:
            assert p.returncode == 1, p.stderr
            line = p.stderr.strip()
            assert len(line.splitlines()) == 1 and "[errno 28, ENOSPC]" in line, line
            named = jpath if where in ("create", "commit", "commit-inside") else str(out)
            assert named in line, line
            # What is kept to resume is said when there is something.
            assert ("complete chunks are kept in %s" % jpath in line) == os.path.exists(jpath)
    else:
        # Ctrl-C stops after the chunk under way is committed; once the
        # result file is being written it is finished, and the run says so.
        late = "while the result was being written; it was finished first: %s is complete" % out
        if where in ("store", "verify", "fsync", "rename", "remove"):
            assert p.returncode == 0, p.stderr
            assert p.stderr.strip().splitlines() == ["velunith: interrupted " + late]
        elif where == "create":
            # The journal is made on its writer thread while the first chunk
            # runs: the run stops before its first chunk is taken, or once
            # that chunk is committed.
            assert (p.returncode == 1 and "before any chunk was complete" in p.stderr) or (
                p.returncode == 130 and "complete chunks are kept in %s" % jpath in p.stderr
            ), p.stderr
        elif p.returncode != 0 or at < 6:
            # Chunks are committed on a writer thread while the next one runs:
            # Ctrl-C during the last chunk's commit may come when the result
            # is already being written (then exit 0 with the result).
            assert p.returncode == 130, p.stderr
            assert "complete chunks are kept in %s" % jpath in p.stderr
        else:
            assert late in p.stderr, p.stderr
    # Never a partial or wrong result file; never a crash.
    if out.exists():
        assert same_as_reference("run", out, reference)
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".tmp")] or action == "kill"
    if os.path.exists(jpath):
        code, _, err = run_cli("run", "--resume", out, "--quiet", "--workers", "2")
    else:
        code, _, err = run_cli("run", configs["run"], "--out", out, "--quiet", "--restart")
    assert code == 0, err
    assert same_as_reference("run", out, reference)
    assert sorted(os.listdir(tmp_path)) == ["c.toml", "f.h5", "s.toml"]


def test_a_real_file_size_limit_ends_the_run_with_the_journal_intact(tmp_path, configs, reference):
    # The journal outgrows a file-size limit (RLIMIT_FSIZE) in the child: its
    # writes then fail with EFBIG as on a full disk.
    import resource

    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (450_000, 450_000))

    out = tmp_path / "l.h5"
    d = copy.deepcopy(CAMPAIGN)
    d["run"]["events"] = "all"
    (tmp_path / "all.toml").write_text(load_config(d).to_toml())
    argv = ["run", str(tmp_path / "all.toml"), "--out", str(out), "--workers", "1", "--quiet"]
    p = subprocess.run(
        [sys.executable, "-m", "velunith_campaign"] + argv,
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=limit,
    )
    assert p.returncode == 1, p.stderr
    assert len(p.stderr.splitlines()) == 1 and journal.journal_path(out) in p.stderr, p.stderr
    assert not out.exists()
    kept = journal.complete_chunks(journal.journal_path(out))
    assert 0 < kept < 6
    code, _, err = run_cli("run", "--resume", out, "--quiet")
    assert code == 0, err
    assert read_result(out).same_data(run_campaign(d, threads=2, progress=False))


# ---------------------------------------------------------------------------
# Streams and output paths
# ---------------------------------------------------------------------------


def child(argv, **kw):
    return subprocess.run(
        [sys.executable, "-m", "velunith_campaign"] + [str(a) for a in argv],
        timeout=300,
        **kw,
    )


def test_a_closed_stderr_or_broken_pipe_ends_the_run_with_its_journal(tmp_path, configs, reference):
    out = tmp_path / "p.h5"
    argv = ["run", configs["run"], "--out", out, "--workers", "1"]
    # stderr closed: the first progress line fails, the run stops after the
    # first chunk's commit and keeps its journal.
    p = child(argv, stdout=subprocess.DEVNULL, preexec_fn=lambda: os.close(2))
    assert p.returncode == 1 and not out.exists()
    assert journal.complete_chunks(journal.journal_path(out)) >= 1
    # stderr into a pipe whose reader is gone ('2>&1 | head -1' once it has
    # read its line).
    r, w = os.pipe()
    os.close(r)
    p = child(argv + ["--resume"], stdout=subprocess.DEVNULL, stderr=w)
    os.close(w)
    assert p.returncode == 1 and not out.exists()
    # Quiet, with stdout's reader gone: the run completes; the summary is
    # not printed and no traceback appears.
    p = child(argv + ["--resume", "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert p.returncode == 0 and p.stderr == b""
    assert same_as_reference("run", out, reference)
    out.unlink()
    r, w = os.pipe()
    os.close(r)
    p = child(argv, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    assert p.returncode == 1 and b"Traceback" not in p.stderr, p.stderr
    assert same_as_reference("run", out, reference)  # the result was written


@pytest.mark.parametrize(
    "argv, message",
    [
        (["run", "{run}", "--out", "/dev/null"], "/dev/null is not a regular file"),
        (["scan", "{scan}", "--out", "/dev/null"], "/dev/null is not a regular file"),
        (["run", "{run}", "--out", "{fifo}"], "is not a regular file"),
        (["run", "{run}", "--out", "{dir}"], "is a folder"),
        (["plot", "{result}", "--out", "/dev/null"], "/dev/null is not a regular file"),
        (
            ["lab", "{result}", "--lab", "Gran Sasso", "--date", "2026-03-01", "--out", "{result}"],
            "is the input",
        ),
        (
            [
                "lab",
                "{result}",
                "--lab",
                "Gran Sasso",
                "--date",
                "2026-03-01",
                "--out",
                "/dev/null",
            ],
            "/dev/null is not a regular file",
        ),
    ],
)
def test_outputs_that_are_not_regular_files_or_are_inputs_are_refused(
    tmp_path, configs, argv, message
):
    result = tmp_path / "r.h5"
    d = copy.deepcopy(CAMPAIGN)
    d["run"].update(particles=50, chunk_size=50)
    run_campaign(d, progress=False, out=result)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "dir").mkdir()
    names = dict(configs, result=result, fifo=fifo, dir=tmp_path / "dir")
    before = result.read_bytes()
    code, _, err = run_cli(*[a.format(**names) for a in argv])
    assert code == 1 and message in err, err
    assert result.read_bytes() == before
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")
    assert sorted(os.listdir(tmp_path)) == ["c.toml", "dir", "fifo", "r.h5", "s.toml"]


def test_a_run_where_every_particle_fails_keeps_the_earlier_result(tmp_path):
    d = copy.deepcopy(CAMPAIGN)
    d["run"].update(particles=20, chunk_size=20)
    d["source"] = {
        "kind": "isotropic",
        "T_GeV": 1e-6,
        "distance_rEarth": 1e6,
        "disk_radius_rEarth": 1e6,
    }  # every particle misses (a chance of 1e-12 each to hit)
    (tmp_path / "miss.toml").write_text(load_config(d).to_toml())
    out = tmp_path / "m.h5"
    out.write_bytes(EARLIER)
    code, _, err = run_cli("run", tmp_path / "miss.toml", "--out", out, "--restart", "--quiet")
    assert code == 1 and "every particle missed the Earth" in err
    assert out.read_bytes() == EARLIER


# ---------------------------------------------------------------------------
# Progress
# ---------------------------------------------------------------------------


def test_progress_rate_after_a_resume_counts_this_run_only():
    s = io.StringIO()
    bar = Progress(1000, stream=s, done=900, every_s=0)
    bar.start -= 10.0  # ten seconds of this run
    bar.update(50)
    assert bar.rate() == pytest.approx(5.0, rel=0.01)  # 50 particles in 10 s, not 950
    assert "950/1000" in s.getvalue() and " 5/s" in s.getvalue()
    bar.close()


def test_progress_off_a_terminal_prints_a_line_at_least_every_interval():
    s = io.StringIO()
    bar = Progress(1000, stream=s, every_s=0.05)
    bar.update(1)  # the first line, then none from the 10 % steps
    import time

    deadline = time.monotonic() + 20
    while s.getvalue().count("\n") < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    bar.close()
    assert s.getvalue().count("\n") >= 3


def test_a_run_that_fails_before_its_first_chunk_leaves_no_journal(tmp_path, monkeypatch):
    from velunith_campaign import runner

    def refused(*args, **kw):
        raise ValueError("refused by the engine")

    monkeypatch.setattr(runner, "run_chunk", refused)
    with pytest.raises(ValueError, match="refused by the engine"):
        run_campaign(CAMPAIGN, progress=False, out=tmp_path / "x.h5")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("where, at", [("commit", 6), ("store", 1)])
def test_a_killed_scan_resumes_to_the_uninterrupted_scan(tmp_path, configs, reference, where, at):
    out = tmp_path / "s.h5"
    argv = ["scan", str(configs["scan"]), "--out", str(out), "--workers", "1", "--quiet"]
    p = subprocess.run([sys.executable, "-c", FAULTY, where, str(at), "kill"] + argv, timeout=300)
    assert p.returncode == -signal.SIGKILL and not out.exists()
    code, _, err = run_cli("scan", "--resume", out, "--quiet", "--workers", "2")
    assert code == 0, err
    assert same_as_reference("scan", out, reference)
    assert sorted(os.listdir(tmp_path)) == ["c.toml", "s.h5", "s.toml"]


@pytest.mark.parametrize("kind", ["run", "scan"])
def test_ctrl_c_before_a_journal_exists_is_not_a_resumable_exit(
    kind, tmp_path, configs, monkeypatch
):
    from velunith_campaign import config

    def interrupted(*args, **kw):
        raise KeyboardInterrupt

    monkeypatch.setattr(config, "load_config", interrupted)
    monkeypatch.setattr(sc, "load_scan_config", interrupted)
    code, _, err = run_cli(kind, configs[kind], "--out", tmp_path / "x.h5", "--quiet")
    assert code == 1 and err.strip() == "velunith: interrupted; no result written", err
    assert sorted(os.listdir(tmp_path)) == ["c.toml", "s.toml"]


def test_the_journal_stays_near_the_size_of_one_state(tmp_path, monkeypatch):
    # The example's tally (a state of ~0.28 MB) over 30 chunks: without
    # checkpoints the journal's WAL would hold every state written (~25 MB).
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "campaign.toml")
    cfg = load_config(example).replace("run", chunk_size=1000)
    out = tmp_path / "e.h5"
    jpath = journal.journal_path(out)
    sizes = []

    def hook(name):
        if name == "commit":
            files = [jpath + s for s in ("", "-wal") if os.path.exists(jpath + s)]
            sizes.append(sum(os.path.getsize(f) for f in files))

    monkeypatch.setattr(journal, "FAULT_HOOK", hook)
    run_campaign(cfg, threads=1, progress=False, out=out)  # one thread: every state written
    assert len(sizes) == 40 and max(sizes) < 8e6, sizes


@pytest.mark.parametrize("kind", ["run", "scan"])
def test_states_superseded_by_a_slow_writer_resume_to_the_same_result(
    tmp_path, configs, reference, monkeypatch, kind
):
    # A writer much slower than the chunks (25 ms per commit) on four
    # threads: a point's newest state replaces the one still waiting, so
    # fewer commits than chunks are made, and the result is the same. Ctrl-C
    # inside the 2nd commit then leaves a journal that resumes to the
    # uninterrupted result bit for bit.
    import time

    commits = [0]

    def slow(name):
        if name == "commit":
            commits[0] += 1
            time.sleep(0.025)

    def run(out, **kw):
        if kind == "run":
            return run_campaign(configs["run"], threads=4, progress=False, out=out, **kw)
        return sc.run_scan(configs["scan"], threads=4, progress=False, out=out, **kw)

    monkeypatch.setattr(journal, "FAULT_HOOK", slow)
    chunks = 6 if kind == "run" else 8
    run(tmp_path / "a.h5")
    assert 0 < commits[0] < chunks
    assert same_as_reference(kind, tmp_path / "a.h5", reference)

    def stop_in_second(name):
        slow(name)
        if name == "commit" and commits[0] == 2:
            raise KeyboardInterrupt

    commits[0] = 0
    monkeypatch.setattr(journal, "FAULT_HOOK", stop_in_second)
    with pytest.raises(KeyboardInterrupt):
        run(tmp_path / "b.h5")
    monkeypatch.setattr(journal, "FAULT_HOOK", None)
    run(tmp_path / "b.h5", resume=True)
    assert same_as_reference(kind, tmp_path / "b.h5", reference)
