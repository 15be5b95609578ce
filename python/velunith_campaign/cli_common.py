"""What the commands share: their output paths and thread counts, and how a
run ends: Ctrl-C, broken or closed output streams, and the one-line messages
and exit statuses they give."""

import argparse
import errno
import os
import tempfile


def _kept(out, created):
    """What is kept of an interrupted run into `out`: the number of complete
    chunks in its journal. A journal this run created that holds no chunk
    is removed (nothing to resume)."""
    from . import journal as jmod

    path = jmod.journal_path(out)
    if not os.path.lexists(path):
        return None
    n = jmod.complete_chunks(path)
    if n == 0 and created:
        jmod.remove_journal(path)
        return None
    return n


class Interrupted(KeyboardInterrupt):
    """Ctrl-C during a run into `out`; `hint` is the command that continues
    it; `created`: whether this run created the journal."""

    def __init__(self, out, hint, created=True):
        super().__init__(out)
        self.out, self.hint, self.created = out, hint, created


class StreamClosed(Exception):
    """The progress or summary stream failed: the run ended at a consistent
    point (`out` None: after its result was written)."""

    def __init__(self, out, hint, error):
        super().__init__(str(error))
        self.out, self.hint, self.error = out, hint, error


class ClosedStream:
    """Stands for a standard stream that is closed: every write fails."""

    def write(self, text):
        raise OSError(errno.EBADF, os.strerror(errno.EBADF))

    def flush(self):
        pass

    def isatty(self):
        return False


def say(stream, text):
    """Prints a line on `stream`, if it can still be written."""
    try:
        print(text, file=stream)
        stream.flush()
    except (OSError, ValueError, AttributeError):
        pass


def interrupted_status(e, stderr):
    """The message and exit status of a run stopped by Ctrl-C or a broken
    stream: 130 after Ctrl-C with a journal to resume, else 1."""
    from . import journal as jmod

    kept = _kept(e.out, getattr(e, "created", True)) if e.out is not None else None
    why = "interrupted" if isinstance(e, KeyboardInterrupt) else "error: %s" % one_line(e.error)
    if kept is not None:
        say(
            stderr,
            "velunith: %s; no result written (%d complete chunks are kept in %s: "
            "continue with '%s')" % (why, kept, jmod.journal_path(e.out), e.hint),
        )
        return 130 if isinstance(e, KeyboardInterrupt) else 1
    if e.out is None:
        say(stderr, "velunith: %s (the result was written)" % why)
        return 1
    say(stderr, "velunith: %s before any chunk was complete; no result written" % why)
    return 1


class WriteFailed(Exception):
    """A run into `out` that failed to write its journal or result (a full
    disk, an I/O error): the one-line message, and what is kept to resume."""


def write_failed(e: OSError, out, hint, created=True) -> WriteFailed:
    """The error of a run into `out` whose journal or result could not be
    written (`e`, naming the file and errno): its one line, and how many
    complete chunks the journal keeps with the command `hint` that
    continues them once the fault is fixed."""
    from . import journal as jmod

    text = one_line(e)
    kept = _kept(out, created)
    if kept:
        text += " (%d complete chunks are kept in %s: continue with '%s')" % (
            kept,
            jmod.journal_path(out),
            hint,
        )
    return WriteFailed(text)


def written_note(out) -> str:
    """The line for a Ctrl-C that came while the result `out` was being
    written: the run finished it first, so it is complete."""
    return (
        "velunith: interrupted while the result was being written; it was finished "
        "first: %s is complete" % out
    )


def one_line(e):
    """The message of the error `e` on one line."""
    text = str(e)
    if isinstance(e, OSError) and e.filename and e.strerror:
        text = "%s: %s" % (e.filename, e.strerror)
    elif isinstance(e, KeyError):
        text = "missing %s" % text
    elif not text:
        text = type(e).__name__
    return " ".join(text.split())


# Output paths and thread counts of the commands.


def threads_arg(text):
    """argparse type of a thread count: an integer >= 0 (0: all)."""
    try:
        v = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected an integer, got %r" % text) from None
    if v < 0:
        raise argparse.ArgumentTypeError("expected an integer >= 0, got %d" % v)
    return v


def default_out(path, suffix):
    """The default output of an input `path`: its stem with `suffix`, in
    the current folder."""
    stem = os.path.splitext(os.path.basename(path))[0]
    return stem + suffix


def prepare_out(path):
    """Creates the folder of `path` and checks it can be written, so that a
    bad output path fails before the run."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise OSError(
            "%s: cannot create the folder of the output file (%s)" % (path, e.strerror or e)
        ) from None
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    # Create and remove a file there: permissions alone do not tell.
    try:
        fd, probe = tempfile.mkstemp(prefix=".velunith-", suffix=".probe", dir=folder)
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise PermissionError(
            "cannot write to the folder %s (%s)" % (folder, e.strerror or e)
        ) from e


def same_file(a, b):
    """Whether the paths a and b name the same file (the same absolute
    path when either does not exist)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)
