"""Share roots and SFTP folders as a hostile user combines them: an SFTP
folder served read-write with an exec root and a second SFTP folder nested
inside it, an allowed tar and cat.  The user plants a link to / with tar,
renames it over the nested folder with SFTP, and then asks both services for
what lies below it.  Each root must stay the folder it was when added."""
import io
import os
import tarfile

import pytest

from test_sftp import paramiko_client, sftp  # noqa: F401 (the fixture)

TAR = "/bin/tar" if os.path.exists("/bin/tar") else "/usr/bin/tar"
CAT = "/bin/cat"


def run(t, cmd, timeout=30):
    ch = t.open_session(timeout=10)
    ch.settimeout(timeout)
    ch.exec_command(cmd)
    out = ch.makefile("rb").read()
    err = ch.makefile_stderr("rb").read()
    code = ch.recv_exit_status()
    ch.close()
    return code, out, err


def link_archive(name, target):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tf:
        info = tarfile.TarInfo(name)
        info.type = tarfile.SYMTYPE
        info.linkname = target
        tf.addfile(info)
    return buf.getvalue()


@pytest.fixture
def nested(qm, sftp):  # noqa: F811
    share = sftp.base / "share"
    inner = share / "r"
    inner.mkdir()
    (inner / "own.txt").write_bytes(b"own\n")
    assert sftp.add_dir("inner", inner, 1) == 0, sftp.last_error()
    assert qm.add_root("share", str(share)) == 0, qm.last_error()
    assert qm.add_root("r", str(inner)) == 0, qm.last_error()
    assert qm.exec_allow("*", TAR, "-xf -C @path") == 0, qm.last_error()
    assert qm.exec_allow("*", CAT, "@path") == 0, qm.last_error()
    qm.exec_enable(1)
    return share, inner


def test_planted_link_renamed_over_nested_root(qm, sftp, nested):  # noqa: F811
    share, inner = nested
    t, c = paramiko_client(qm)
    try:
        # Before: both services reach the nested folder, and the program gets
        # the checked objects.
        assert run(t, "cat r/own.txt") == (0, b"own\n", b"")
        assert c.open("/inner/own.txt").read() == b"own\n"
        with c.open("/share/ev.tar", "wb") as f:
            f.write(link_archive("evroot", "/"))
        code, out, err = run(t, "tar -xf share/ev.tar -C share")
        assert code == 0, err
        assert os.readlink(share / "evroot") == "/"
        # The swap: the real folder steps aside, the link takes its name.
        c.posix_rename("/share/r", "/share/held")
        c.posix_rename("/share/evroot", "/share/r")
        assert os.readlink(inner) == "/"

        mark = qm.log_mark()
        for cmd in ("cat r/etc/passwd", "cat r/etc/shadow", "tar -xf share/ev.tar -C r/tmp"):
            code, out, err = run(t, cmd)
            assert code == 126 and out == b"", (cmd, out)
            assert b"share root 'r' moved" in err, err
        refused = [l for l in qm.log_since(mark) if "exec refused" in l]
        assert len(refused) == 3 and all("share root 'r' moved" in l for l in refused), refused
        # Through the enclosing root the planted link is not followed either.
        code, out, err = run(t, "cat share/r/etc/passwd")
        assert code == 126 and b"symbolic link in path not followed" in err
        # The pinned folder is still itself where it went.
        assert run(t, "cat share/held/own.txt") == (0, b"own\n", b"")

        for path in ("/inner/etc/passwd", "/inner/own.txt"):
            with pytest.raises(IOError):
                c.open(path).read()
        planted = "quelmo-pin-planted-%d" % os.getpid()
        with pytest.raises(IOError):
            with c.open("/inner/" + planted, "wb") as f:
                f.write(b"x")
        assert not os.path.exists("/" + planted)
        with pytest.raises(IOError):
            c.listdir("/inner")
        sftp.wait_log("served directory 'inner' moved")
        with pytest.raises(IOError):
            c.open("/share/r/etc/passwd").read()

        # Both roots are still counted until the host removes them, and
        # putting the folder back restores them.
        assert qm.lib.quelmo_root_count() == 2
        c.remove("/share/r")
        c.posix_rename("/share/held", "/share/r")
        assert run(t, "cat r/own.txt") == (0, b"own\n", b"")
        assert c.open("/inner/own.txt").read() == b"own\n"
    finally:
        c.close()
        t.close()


def test_tar_extracts_into_the_checked_folder(qm, sftp, nested):  # noqa: F811
    """The program gets the checked folder as an inherited descriptor: tar's
    -C and the archive both work through it, and what it writes lands in the
    root."""
    share, inner = nested
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tf:
        data = b"payload\n"
        info = tarfile.TarInfo("sub/file.txt")
        info.size = len(data)
        tf.addfile(info, io.BytesIO(data))
    t, c = paramiko_client(qm)
    try:
        with c.open("/share/a.tar", "wb") as f:
            f.write(buf.getvalue())
        code, out, err = run(t, "tar -xf share/a.tar -C r")
        assert code == 0, err
        assert (inner / "sub" / "file.txt").read_bytes() == b"payload\n"
        assert run(t, "cat r/sub/file.txt") == (0, b"payload\n", b"")
    finally:
        c.close()
        t.close()
