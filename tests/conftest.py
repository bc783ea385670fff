import pytest

import _korrin


@pytest.fixture
def corpus3():
    """Three small documents, enough for binding and property tests."""
    return _korrin.Corpus.from_strings(["The cat sat.", "A cat!", "dogs and cats"])


@pytest.fixture
def shared_dir():
    """A directory everyone may write, outside pytest's private tmp tree (which
    another user cannot enter)."""
    import os
    import shutil
    import tempfile
    path = tempfile.mkdtemp(prefix="korrin-shared-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path)


@pytest.fixture
def as_another_user():
    """Runs an action in a forked child that, when this process is root (which
    may write any file), first becomes `nobody`, without root's groups; returns
    the child's outcome: "saved", or "{exception class}: {message}"."""
    import os
    import pwd
    if os.geteuid() == 0:
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("running as root and no user 'nobody' to drop to")

    def run(action):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child never returns into pytest
            outcome = "saved"
            try:
                os.close(read_end)
                if os.geteuid() == 0:
                    os.setgroups([])
                    os.setgid(nobody.pw_gid)
                    os.setuid(nobody.pw_uid)
                action()
            except BaseException as e:  # reported to the parent, whatever it is
                outcome = f"{type(e).__name__}: {e}"
            finally:
                os.write(write_end, outcome.encode())
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as f:
            outcome = f.read().decode()
        os.waitpid(pid, 0)
        return outcome

    return run
