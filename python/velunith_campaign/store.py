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


def write_once(path, write, verify=None):
    """Writes the file `path` once: `write(tmp)` writes a temporary file
    beside it, `verify(tmp)` (when given) reads it back and raises if it is
    not what was meant; the file is then synced, renamed onto `path` and
    the folder synced. Temporary files that earlier runs into `path` left
    (killed while writing) are removed first. Raises OSError (naming the
    file and its errno) when the file cannot be written, ValueError when it
    fails to verify; the temporary file is then removed and `path` left as
    it was."""
    path = os.path.abspath(os.fspath(path))
    folder, name = os.path.split(path)
    check_output(path)
    prefix = "." + name + "."
    for stale in os.listdir(folder):
        if stale.startswith(prefix) and stale.endswith(".tmp"):
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(folder, stale))
    fd, tmp = tempfile.mkstemp(prefix=prefix, suffix=".tmp", dir=folder)
    os.close(fd)
    os.unlink(tmp)  # the writer creates it
    try:
        try:
            journal.fault("store")
            write(tmp)
            if verify is not None:
                verify(tmp)
            journal.fault("fsync")
            fd = os.open(tmp, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            check_output(path)  # still not a device or folder
            journal.fault("rename")
            os.replace(tmp, path)
        except OSError as e:
            code = e.errno or (errno.ENOSPC if "space" in str(e).lower() else errno.EIO)
            text = "cannot write the result: %s (%s)" % (journal.describe_errno(code), e)
            raise OSError(code, text, path) from None
    except BaseException:
        if os.path.lexists(tmp):
            os.unlink(tmp)
        raise
    _fsync_dir(folder)
    return path
