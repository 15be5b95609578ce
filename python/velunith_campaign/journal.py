"""The checkpoint journal of a run: what its complete chunks gave, kept
crash-safe beside the output until the result file is written.

A journal is an SQLite database in WAL mode, ``.NAME.journal`` beside the
output ``NAME``. Its header names the kind of run ("campaign", "scan"), the
library version and the configuration (its JSON and the SHA-256 digest of
that JSON). Every complete chunk is one transaction that replaces its job's
state (for a campaign: the tally of all its complete chunks; for a scan: the
point's) and may append the chunk's own records (kept events, failures).
Every state and record carries a checksum of its bytes (BLAKE2b-256, bound
to the configuration's digest, its job and its chunk). A kill, a full
disk or Ctrl-C at any moment leaves the journal as it was after the last
complete transaction, and SQLite rolls back a transaction cut short.

Resuming verifies the kind, the library version, the configuration digest
and the checksum of every state and record, and that no record lies beyond
its job's complete chunks; the kinds of run check the contents against the
configuration (shapes, particle counts, kept events). Any mismatch is
refused (JournalError) with what differs. Nothing is mixed silently.

A new run's journal is made, and its commits are made, on a writer thread
(create(background=True), submit()), overlapping the chunks' run; the journal's synchronous mode NORMAL keeps every committed
chunk through a kill of the process, and its consistency (not the last
chunks) through a power failure.

Chunk data are dicts of NumPy arrays (numeric dtypes) and JSON values,
packed by pack() and read back bit for bit by unpack().
"""

import errno
import hashlib
import json
import os
import queue
import sqlite3
import struct
import threading
import warnings
from typing import Dict, Iterator, Optional, Tuple

import numpy as np

#: Format of the journal's tables (raised when they change).
JOURNAL_VERSION = 1

#: Called with a name at every write of a run's files: "create" (the
#: journal), "commit" (at the start of a chunk's transaction), "commit-inside"
#: (within it, before its end), "store", "verify", "fsync", "rename" (the
#: result file), "remove" (the journal, once the result is in place); tests set it
#: to inject failures at fixed points of a run.
FAULT_HOOK = None


class JournalError(ValueError):
    """A journal that cannot be resumed (missing, damaged, or of another
    run); the message says what differs."""


def journal_path(path) -> str:
    """The journal of a run into `path`: ``.NAME.journal`` in the same folder."""
    path = os.path.abspath(os.fspath(path))
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".journal")


def digest(text: str) -> str:
    """SHA-256 (hex) of a text's UTF-8 bytes."""
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def fault(name):
    """Calls FAULT_HOOK(name) when a test has set it."""
    if FAULT_HOOK is not None:
        FAULT_HOOK(name)


# ---------------------------------------------------------------------------
# Packing chunk data
# ---------------------------------------------------------------------------


def pack(d: dict) -> bytes:
    """Bytes of the dict `d`: its NumPy arrays (numeric or boolean dtypes)
    stored raw, its other values (JSON: numbers, strings, lists, None) as
    JSON. Raises TypeError for an array of objects."""
    arrays, values, blobs = [], {}, []
    for k, v in d.items():
        if isinstance(v, np.ndarray):
            if v.dtype.hasobject:
                raise TypeError("journal: cannot pack an object array (%s)" % k)
            v = np.ascontiguousarray(v)
            arrays.append([k, v.dtype.str, list(v.shape)])
            blobs.append(v.tobytes())
        else:
            values[k] = v
    head = json.dumps({"arrays": arrays, "values": values}, allow_nan=True).encode("utf-8")
    return struct.pack("<Q", len(head)) + head + b"".join(blobs)


def unpack(data: bytes) -> dict:
    """The dict packed by pack(); ValueError if the bytes are not one."""
    try:
        (n,) = struct.unpack_from("<Q", data, 0)
        head = json.loads(bytes(data[8 : 8 + n]).decode("utf-8"))
        out = dict(head["values"])
        at = 8 + n
        for k, dt, shape in head["arrays"]:
            dtype = np.dtype(dt)
            size = dtype.itemsize * int(np.prod(shape, dtype=np.int64))
            if at + size > len(data):
                raise ValueError("truncated")
            out[k] = np.frombuffer(data, dtype, count=size // dtype.itemsize, offset=at)
            out[k] = out[k].reshape(shape).copy()
            at += size
        if at != len(data):
            raise ValueError("trailing bytes")
        return out
    except (struct.error, KeyError, TypeError, ValueError, UnicodeDecodeError) as e:
        raise ValueError("not packed chunk data (%s)" % e) from None


def _sha(data, bind: str) -> str:
    """Checksum (BLAKE2b, 256 bits: about three times faster than SHA-256
    here) of a record bound to what it is: the configuration's digest, its
    job and chunk (so that a record cannot be moved, nor the configuration
    edited, without every checksum failing)."""
    h = hashlib.blake2b(bind.encode("ascii"), digest_size=32)
    h.update(b"\0")
    h.update(data)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# The journal
# ---------------------------------------------------------------------------

_SCHEMA = """
CREATE TABLE header (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE state (job INTEGER PRIMARY KEY, chunks INTEGER NOT NULL,
                    data BLOB NOT NULL, checksum TEXT NOT NULL);
CREATE TABLE records (job INTEGER NOT NULL, chunk INTEGER NOT NULL,
                      data BLOB NOT NULL, checksum TEXT NOT NULL,
                      PRIMARY KEY (job, chunk));
"""


def _io_error(e, path):
    """An OSError naming the journal for an SQLite failure (disk full, I/O)."""
    text = str(e)
    code = errno.ENOSPC if "full" in text else errno.EIO
    return OSError(code, describe_errno(code) + " (%s)" % text, path)


def describe_errno(code) -> str:
    """'No space left on device [errno 28, ENOSPC]' for an errno code."""
    return "%s [errno %d, %s]" % (os.strerror(code), code, errno.errorcode.get(code, "?"))


class _Commit:
    """A commit handed to the writer thread: (job, chunks, state, record),
    and whether the writer has taken it (it can no longer be replaced)."""

    __slots__ = ("args", "taken")

    def __init__(self, args):
        self.args, self.taken = args, False


class Journal:
    """The journal at `path` (see the module's description). Create a new
    one with create(), open one to resume with open_for_resume()."""

    def __init__(self, path, db):
        self.path = path
        self.db = db
        self.header: Dict[str, str] = {}
        self._queue = None
        self._thread = None
        self._error = None
        self.created = False  # by this run (create), not opened to resume
        self.commits = 0  # transactions this run made
        self.submitted = 0  # commits handed to the writer thread
        # With superseding states, a job's commit that carries no record and
        # that the writer has not begun yet is replaced by the job's next
        # commit: a state holds all the job's chunks so far, so the journal
        # is as complete once the newer one is written, and a writer slower
        # than the chunks (many threads) no longer holds the run back. A
        # kill before it is written loses those chunks' work, never their
        # correctness (resume runs them again). Off: every state is written
        # (a run's commits are then the same for every timing).
        self.supersede_states = False
        self.superseded = 0  # commits replaced before they were written
        self._lock = threading.Lock()
        self._last = None  # the last commit handed to the writer

    # -- opening -----------------------------------------------------------

    @staticmethod
    def _connect(path, must_exist):
        if must_exist:
            uri = "file:%s?mode=rw" % os.path.abspath(path)
        else:
            uri = "file:%s?mode=rwc" % os.path.abspath(path)
        db = sqlite3.connect(uri, uri=True, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        # NORMAL: a committed chunk survives a kill of the process at once
        # (it is in the WAL), and the WAL is synced to the disk at every
        # checkpoint; a power failure may lose the chunks committed since
        # (they are run again on resume), never the journal's consistency.
        db.execute("PRAGMA synchronous=NORMAL")
        # Each commit adds its pages to the WAL (a state replaces the last
        # one, but only a checkpoint gives the old pages back): a checkpoint
        # once the WAL holds 64 pages (4 MiB) keeps the journal near the
        # size of one state instead of growing with every chunk.
        db.execute("PRAGMA wal_autocheckpoint=64")
        return db

    @classmethod
    def create(
        cls,
        path,
        kind: str,
        config_json: str,
        version: str,
        extra=None,
        background: bool = False,
    ) -> "Journal":
        """A new, empty journal at `path` (which must not exist) for a run of
        `kind` with this configuration (JSON text) and library `version`;
        `extra` adds header entries (texts). With `background` the file is
        made on the writer thread, overlapping the first chunk's run (its
        sync takes milliseconds); its error (OSError) is then raised by the
        first submit() or flush(). Raises FileExistsError or OSError."""
        path = os.fspath(path)
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
        header = {
            "format": "velunith-journal",
            "journal_version": str(JOURNAL_VERSION),
            "kind": kind,
            "version": version,
            "config_json": config_json,
            "config_sha256": digest(config_json),
        }
        header.update(extra or {})
        j = cls(path, None)
        j.header = header
        j.created = True
        if background:
            j._start_writer()
            j._queue.put(j._make)
        else:
            j._make()
        return j

    def _make(self):
        """Writes the new journal's file (see create)."""
        path, header = self.path, self.header
        # Made complete (tables and header) under another name and renamed
        # into place: a journal that exists always has its header.
        new = path + ".new"
        remove_journal(new)  # left by a run killed here
        db = None
        try:
            db = sqlite3.connect(new, isolation_level=None)
            # Large pages: a chunk's state (a tally of ~0.1-1 MB) is a few
            # pages, which costs a third of the CPU time of 4 KiB pages.
            db.execute("PRAGMA page_size=65536")
            # WAL from the start (kept in the file), and no syncs of SQLite's
            # own while the new file is made: it is synced once below,
            # before it takes its name (one sync instead of nine).
            db.execute("PRAGMA synchronous=OFF")
            db.execute("PRAGMA journal_mode=WAL")
            fault("create")
            db.execute("BEGIN IMMEDIATE")
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    db.execute(statement)
            db.executemany("INSERT INTO header VALUES (?, ?)", sorted(header.items()))
            db.execute("COMMIT")
            db.close()
            db = None
            fd = os.open(new, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(new, path)
            self.db = self._connect(path, must_exist=True)
        except (sqlite3.Error, OSError) as e:
            if db is not None:
                db.close()
            remove_journal(new)
            if isinstance(e, OSError):
                raise OSError(e.errno, describe_errno(e.errno or errno.EIO), path) from None
            raise _io_error(e, path) from None
        except BaseException:
            if db is not None:
                db.close()
            remove_journal(new)
            raise

    @classmethod
    def open_for_resume(
        cls, path, kind: str, version: str, config_json: Optional[str] = None
    ) -> "Journal":
        """The journal at `path`, checked: its kind, library version and,
        when `config_json` is given, configuration digest must be these; its
        configuration text must match its digest. Records are checked as
        they are read (states(), records()). Raises JournalError."""
        path = os.fspath(path)
        if not os.path.exists(path):
            raise JournalError("%s: no journal of an interrupted run" % path)
        try:
            with open(path, "rb") as fh:
                magic = fh.read(16)
            if magic != b"SQLite format 3\x00":
                raise JournalError("%s: damaged journal (not an SQLite database)" % path)
            db = cls._connect(path, must_exist=True)
            header = dict(db.execute("SELECT key, value FROM header"))
        except sqlite3.Error as e:
            raise JournalError("%s: damaged journal (%s)" % (path, e)) from None
        j = cls(path, db)
        j.header = header
        try:
            j._check_header(kind, version, config_json)
        except BaseException:
            db.close()
            raise
        return j

    def _check_header(self, kind, version, config_json):
        h, path = self.header, self.path
        if h.get("format") != "velunith-journal" or h.get("journal_version") != str(
            JOURNAL_VERSION
        ):
            raise JournalError("%s: not a journal of this version" % path)
        if h.get("kind") != kind:
            raise JournalError(
                "%s: the journal is of a %s, not of a %s" % (path, h.get("kind"), kind)
            )
        if digest(h.get("config_json", "")) != h.get("config_sha256"):
            raise JournalError(
                "%s: damaged journal: its configuration does not match its checksum" % path
            )
        if h.get("version") != version:
            raise JournalError(
                "%s: the interrupted run used velunith %s, this is %s; it cannot be "
                "continued with another version" % (path, h.get("version"), version)
            )
        if config_json is not None and digest(config_json) != h["config_sha256"]:
            raise JournalError(
                "%s: the interrupted run has another configuration%s"
                % (path, _first_difference(h["config_json"], config_json))
            )

    # -- writing -----------------------------------------------------------

    def commit(self, job: int, chunks: int, state: dict, record: Optional[dict] = None):
        """One transaction: job `job` has `chunks` complete chunks and this
        state; `record` (when given) is its chunk `chunks - 1`'s own data.
        Raises OSError (naming the journal, errno ENOSPC or EIO) when it
        cannot be written; the journal is then as before."""
        s = pack(state)
        r = pack(record) if record is not None else None
        key = self.header["config_sha256"]
        db = self.db
        try:
            db.execute("BEGIN IMMEDIATE")
            fault("commit")
            db.execute(
                "INSERT OR REPLACE INTO state VALUES (?, ?, ?, ?)",
                (job, chunks, s, _sha(s, "%s:state:%d:%d" % (key, job, chunks))),
            )
            if r is not None:
                db.execute(
                    "INSERT INTO records VALUES (?, ?, ?, ?)",
                    (job, chunks - 1, r, _sha(r, "%s:record:%d:%d" % (key, job, chunks - 1))),
                )
            fault("commit-inside")
            db.execute("COMMIT")
            self.commits += 1
        except BaseException as e:
            try:
                if db.in_transaction:
                    db.execute("ROLLBACK")
            except sqlite3.Error:
                pass
            if isinstance(e, sqlite3.Error):
                raise _io_error(e, self.path) from None
            raise

    def submit(self, job: int, chunks: int, state: dict, record: Optional[dict] = None):
        """commit() on the journal's writer thread, so that the chunk's
        packing, checksum and write overlap the next chunk's run (the
        engine does not hold the GIL). At most one commit waits while
        another is written. Raises here the error of an earlier commit
        (which then was not made, nor any after it); `state` and `record`
        must not change afterwards."""
        self._raise_pending()
        self._start_writer()
        self.submitted += 1
        item = (job, chunks, state, record)
        with self._lock:
            last = self._last
            if (
                self.supersede_states
                and last is not None
                and not last.taken
                and last.args[0] == job
                and last.args[3] is None
            ):
                last.args = item
                self.superseded += 1
                return
            self._last = _Commit(item)
        self._queue.put(self._last)
        self._raise_pending()

    def _start_writer(self):
        if self._thread is None:
            self._queue = queue.Queue(maxsize=1)
            self._thread = threading.Thread(target=self._write_loop, daemon=True)
            self._thread.start()

    def _write_loop(self):
        while True:
            item = self._queue.get()
            try:
                if item is None:
                    return
                if self._error is None:
                    if callable(item):  # the journal's creation
                        item()
                    else:
                        with self._lock:
                            item.taken = True
                            args = item.args
                        self.commit(*args)
            except BaseException as e:  # handed to the caller's thread
                self._error = e
            finally:
                self._queue.task_done()

    def _raise_pending(self):
        # A failed commit stays failed: the commits after it are not made.
        if self._error is not None:
            raise self._error

    def flush(self):
        """Waits until every submitted commit is written; raises the error
        of one that failed."""
        if self._thread is not None:
            self._queue.join()
        self._raise_pending()

    def _stop_writer(self):
        if self._thread is not None:
            self._queue.join()
            self._queue.put(None)
            self._thread.join()
            self._thread = None

    # -- reading -----------------------------------------------------------

    def _fresh(self) -> bool:
        """Whether this run created the journal and gave it nothing yet (it
        is empty, though perhaps still being made)."""
        return self.created and self.submitted == 0

    def states(self) -> Dict[int, Tuple[int, dict]]:
        """job -> (complete chunks, state) of every job, each checked (after
        the commits submitted are written)."""
        if self._fresh():
            return {}
        self.flush()
        out = {}
        try:
            rows = list(self.db.execute("SELECT job, chunks, data, checksum FROM state"))
        except sqlite3.Error as e:
            raise JournalError("%s: damaged journal (%s)" % (self.path, e)) from None
        key = self.header["config_sha256"]
        for job, chunks, data, sha in rows:
            bind = "%s:state:%d:%d" % (key, job, chunks)
            out[int(job)] = (int(chunks), self._load(data, sha, bind, "the state of job %d" % job))
        return out

    def records(self, job: int, chunks: int) -> Iterator[dict]:
        """The records of job `job` in chunk order, each checked; JournalError
        if a chunk's record is missing where a later one exists, or one
        lies beyond its `chunks` complete chunks."""
        if self._fresh():
            return
        self.flush()
        try:
            cur = self.db.execute(
                "SELECT chunk, data, checksum FROM records WHERE job = ? ORDER BY chunk", (job,)
            )
            last = -1
            for chunk, data, sha in cur:
                if chunk >= chunks or chunk <= last:
                    raise JournalError(
                        "%s: damaged journal: a record of chunk %d of job %d beyond its %d "
                        "complete chunks" % (self.path, chunk, job, chunks)
                    )
                last = chunk
                bind = "%s:record:%d:%d" % (self.header["config_sha256"], job, chunk)
                yield self._load(data, sha, bind, "the record of chunk %d" % chunk)
        except sqlite3.Error as e:
            raise JournalError("%s: damaged journal (%s)" % (self.path, e)) from None

    def _load(self, data, sha, bind, what):
        if not isinstance(data, bytes) or _sha(data, bind) != sha:
            raise JournalError(
                "%s: damaged journal: %s does not match its checksum" % (self.path, what)
            )
        try:
            return unpack(data)
        except ValueError as e:
            raise JournalError("%s: damaged journal: %s (%s)" % (self.path, what, e)) from None

    # -- ending ------------------------------------------------------------

    def close(self):
        """Waits for the commits under way (their errors are dropped: the
        journal holds the commits made before) and closes the journal."""
        self._stop_writer()
        if self.db is not None:
            try:
                self.db.close()
            finally:
                self.db = None

    def end(self):
        """Closes the journal of a run that stopped before its result was
        written: kept when it holds work, deleted when this run created it
        and committed nothing (nothing to resume)."""
        self._stop_writer()
        empty = self.created and self.commits == 0
        self.close()
        if empty:
            remove_journal(self.path)

    def remove(self):
        """Closes and deletes the journal (once its result is written)."""
        self.flush()
        self._stop_writer()
        fault("remove")
        if self.db is not None:
            # Closing checkpoints the WAL into the database: no need to sync
            # what is deleted next.
            self.db.execute("PRAGMA synchronous=OFF")
        remove_journal(self.path)
        db, self.db = self.db, None
        if db is not None:
            # The files are gone; the connection's last checkpoint need not
            # be waited for.
            threading.Thread(target=db.close, daemon=True).start()


def remove_journal(path):
    """Deletes the journal `path` and SQLite's files beside it."""
    for suffix in ("", "-wal", "-shm", "-journal"):
        try:
            os.unlink(path + suffix)
        except FileNotFoundError:
            pass


def _first_difference(old: str, new: str) -> str:
    """': KEY was A, now B' for the first key whose value differs between
    two configurations (JSON texts), or '' when none can be named."""
    try:
        a, b = json.loads(old), json.loads(new)
    except ValueError:
        return ""

    def walk(x, y, prefix):
        if isinstance(x, dict) and isinstance(y, dict):
            for k in sorted(set(x) | set(y)):
                found = walk(x.get(k), y.get(k), prefix + "." + k if prefix else k)
                if found:
                    return found
            return ""
        if x != y:
            return ": %s was %s, now %s" % (prefix or "the configuration", _short(x), _short(y))
        return ""

    return walk(a, b, "")


def _short(v):
    text = json.dumps(v)
    return text if len(text) <= 60 else text[:57] + "..."


# ---------------------------------------------------------------------------
# Starting a run into an output file
# ---------------------------------------------------------------------------


def earlier_work_file(out) -> Optional[str]:
    """The work file ``.NAME.part`` (HDF5, updated in place) that versions
    before the journal kept beside the output ``NAME`` while they ran, when
    one is there; None otherwise. It cannot be resumed by this version."""
    out = os.path.abspath(os.fspath(out))
    path = os.path.join(os.path.dirname(out), "." + os.path.basename(out) + ".part")
    return path if os.path.lexists(path) else None


def _refuse_earlier_work_file(out):
    """Refuses (ValueError) a run into `out` that has an earlier version's
    work file beside it and no journal: it is neither resumed nor
    discarded silently. --restart runs anew and leaves it in place."""
    part = earlier_work_file(out)
    if part is not None:
        raise ValueError(
            "%s is a work file of an earlier version of velunith, which cannot be "
            "resumed: run anew with --restart (restart=True; the work file is left in "
            "place)" % part
        )


def complete_chunks(path) -> int:
    """The number of complete chunks a journal holds (0 when it cannot be read)."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % os.path.abspath(path), uri=True)
        try:
            return int(db.execute("SELECT COALESCE(SUM(chunks), 0) FROM state").fetchone()[0])
        finally:
            db.close()
    except sqlite3.Error:
        return 0


def start(
    out,
    kind: str,
    config_json: str,
    version: str,
    resume: bool = False,
    restart: bool = False,
    extra=None,
) -> Journal:
    """The journal of a run into `out`, by one policy for every kind of run:

    - a new run (neither flag) refuses when an interrupted run left its
      journal (its work would be lost) or when `out` exists (an earlier
      result); it names --resume and --restart;
    - `resume` continues the journal of an interrupted run (checked, see
      Journal.open_for_resume; `config_json` None takes the journal's own
      configuration);
    - `restart` discards such a journal and starts anew; an earlier result
      at `out` stays until the new one replaces it at the end.

    A work file ``.NAME.part`` of an earlier version beside `out` (see
    earlier_work_file) is refused by a new run and by `resume` (when there
    is no journal); `restart` runs anew and leaves it in place (with a
    warning): it is deleted only by the user.

    Raises ValueError (JournalError for a journal that cannot be resumed)."""
    if resume and restart:
        raise ValueError("give --resume or --restart, not both")
    out = os.fspath(out)
    path = journal_path(out)
    if not restart and not os.path.lexists(path):
        _refuse_earlier_work_file(out)
    if resume:
        if not os.path.lexists(path):
            if os.path.exists(out):
                raise JournalError("%s is complete: nothing to resume" % out)
            raise JournalError("%s: no interrupted run to resume (no journal %s)" % (out, path))
        return Journal.open_for_resume(path, kind, version, config_json)
    if os.path.lexists(path) and not restart:
        raise ValueError(
            "%s: an interrupted run into %s left this journal (%d complete chunks): continue "
            "it with --resume (resume=True), or discard it with --restart (restart=True)"
            % (
                path,
                out,
                complete_chunks(path),
            )
        )
    if os.path.exists(out) and not restart:
        raise ValueError(
            "%s exists (an earlier result): choose another output, or replace it with "
            "--restart (restart=True)" % out
        )
    if restart:
        part = earlier_work_file(out)
        if part is not None:
            warnings.warn(
                "%s (a work file of an earlier version, which cannot be resumed) is left "
                "in place; delete it when it is no longer needed" % part,
                stacklevel=2,
            )
        remove_journal(path)
    return Journal.create(path, kind, config_json, version, extra, background=True)


def stored_config(out) -> str:
    """The configuration (JSON text) in the journal of an interrupted run
    into `out`. Raises JournalError when there is none or it is damaged."""
    path = journal_path(out)
    if not os.path.lexists(path):
        _refuse_earlier_work_file(out)
        if os.path.exists(out):
            raise JournalError("%s is complete: nothing to resume" % os.fspath(out))
        raise JournalError(
            "%s: no interrupted run to resume (no journal %s)" % (os.fspath(out), path)
        )
    try:
        with open(path, "rb") as fh:
            if fh.read(16) != b"SQLite format 3\x00":
                raise JournalError("%s: damaged journal (not an SQLite database)" % path)
        db = sqlite3.connect("file:%s?mode=ro" % os.path.abspath(path), uri=True)
        try:
            header = dict(db.execute("SELECT key, value FROM header"))
        finally:
            db.close()
    except sqlite3.Error as e:
        raise JournalError("%s: damaged journal (%s)" % (path, e)) from None
    text = header.get("config_json", "")
    if digest(text) != header.get("config_sha256"):
        raise JournalError(
            "%s: damaged journal: its configuration does not match its checksum" % path
        )
    return text
