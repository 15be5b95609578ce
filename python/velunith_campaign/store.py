"""Writing a result file once: into a temporary file in the output's
folder, read back and verified, synced to the disk, then renamed onto the
output (atomic within a folder). The output is either its old self or the
complete new file; a failure removes the temporary file and nothing else.

Also the checks of output paths shared by every command.
"""

import contextlib
import errno
import os
import stat
import tempfile

from . import journal


def check_output(path, inputs=()):
    """Refuses (ValueError) an output `path` that exists and is not a
    regular file (a folder, device or FIFO: writing would replace or feed
    it), or that is one of `inputs` (the files the command reads)."""
    path = os.fspath(path)
    if not path:
        raise ValueError("the output needs a file name")
    try:
        st = os.stat(path)
    except OSError:  # missing, or its folder cannot be made: said when it is made
        st = None
    if st is not None and not stat.S_ISREG(st.st_mode):
        kind = "a folder" if stat.S_ISDIR(st.st_mode) else "not a regular file"
        raise ValueError("%s is %s; choose another output file" % (path, kind))
    for inp in inputs:
        if inp is not None and same_file(inp, path):
            raise ValueError("the output %s is the input %s; choose another output" % (path, inp))


def same_file(a, b) -> bool:
    """Whether the paths `a` and `b` name the same file (or, when either is
    missing, the same absolute path)."""
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _fsync_dir(folder):
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:  # pragma: no cover - platforms without directory fds
        return
    try:
        os.fsync(fd)
    except OSError:  # pragma: no cover
        pass
    finally:
        os.close(fd)


def write_error(e: OSError, path) -> OSError:
    """The OSError to raise for a failed write of the result `path`: one
    line with the file, the errno and what the system said."""
    code = e.errno or (errno.ENOSPC if "space" in str(e).lower() else errno.EIO)
    text = "cannot write the result: %s (%s)" % (journal.describe_errno(code), e)
    return OSError(code, text, os.fspath(path))


class OnceFile:
    """The output `path` written once: `tmp` is a temporary file's name
    beside it for the writer; finish(verify) checks it, syncs it and
    renames it onto `path` (atomic within a folder), then syncs the folder;
    discard() removes it. Temporary files that earlier runs into `path`
    left (killed while writing) are removed when it is made. Raises
    ValueError for an output that is not a regular file."""

    def __init__(self, path):
        self.path = os.path.abspath(os.fspath(path))
        folder, name = os.path.split(self.path)
        check_output(self.path)
        prefix = "." + name + "."
        for stale in os.listdir(folder):
            if stale.startswith(prefix) and stale.endswith(".tmp"):
                with contextlib.suppress(OSError):
                    os.unlink(os.path.join(folder, stale))
        fd, self.tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
        os.close(fd)
        os.unlink(self.tmp)  # the writer creates it

    def finish(self, verify=None):
        """`verify(tmp)` (when given) reads the file back and raises if it is
        not what was meant; then sync and rename. Raises OSError naming the
        file and its errno, ValueError when it fails to verify; the
        temporary file is then removed and `path` left as it was."""
        try:
            try:
                journal.fault("verify")
                if verify is not None:
                    verify(self.tmp)
                journal.fault("fsync")
                fd = os.open(self.tmp, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                check_output(self.path)  # still not a device or folder
                journal.fault("rename")
                os.replace(self.tmp, self.path)
            except OSError as e:
                raise write_error(e, self.path) from None
        except BaseException:
            self.discard()
            raise
        _fsync_dir(os.path.dirname(self.path))
        return self.path

    def discard(self):
        if os.path.lexists(self.tmp):
            os.unlink(self.tmp)


def write_once(path, write, verify=None):
    """Writes the file `path` once (see OnceFile): `write(tmp)` writes the
    temporary file, `verify(tmp)` reads it back. Raises OSError (naming the
    file and its errno) when the file cannot be written, ValueError when it
    fails to verify; `path` is then left as it was."""
    once = OnceFile(path)
    try:
        try:
            journal.fault("store")
            write(once.tmp)
        except OSError as e:
            raise write_error(e, once.path) from None
    except BaseException:
        once.discard()
        raise
    return once.finish(verify)
