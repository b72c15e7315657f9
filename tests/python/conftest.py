"""A vq9sim daemon serving two boards on a private device directory, as a
real child process, for the whole session. Board 0 has the examples' two
sines on inputs 0 and 1."""

import json
import os
import subprocess
import sys
import tempfile
import time

import pytest

SOURCE = os.environ["VQ9_SOURCE_DIR"]
VQ9SIM = os.environ["VQ9SIM"]
STARTUP_SECONDS = 30


class Sim:
    def __init__(self, directory):
        self.dir = directory

    def run(self, *args):
        return subprocess.run(
            [VQ9SIM, args[0], "--dir", self.dir, *args[1:]],
            capture_output=True, text=True, timeout=60,
        )

    def state(self, board=0):
        r = self.run("state", str(board))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)

    def set(self, board, key, value):
        """`vq9sim set`: an input, or a fault (fault.NAME 1 or 0)."""
        r = self.run("set", str(board), key, str(value))
        assert r.returncode == 0, r.stderr


@pytest.fixture(scope="session", autouse=True)
def runtime_dir():
    """A private runtime directory, where `vq9 serve` makes its sockets."""
    with tempfile.TemporaryDirectory() as work:
        os.chmod(work, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = work
        yield work


@pytest.fixture(scope="session")
def sim():
    with tempfile.TemporaryDirectory() as work:
        directory = os.path.join(work, "dev")
        os.mkdir(directory, 0o700)
        os.environ["VQ9DRV_DEVICE_DIR"] = directory
        config = os.path.join(SOURCE, "examples", "two_sines.json")
        daemon = subprocess.Popen(
            [VQ9SIM, "serve", "--dir", directory, "--boards", "2", "--config", config],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        )
        s = Sim(directory)
        try:
            deadline = time.monotonic() + STARTUP_SECONDS
            while s.run("state", "0").returncode != 0:
                if daemon.poll() is not None:
                    pytest.fail("vq9sim ended: %s" % daemon.stderr.read().decode())
                if time.monotonic() > deadline:
                    pytest.fail("vq9sim did not answer within %d s" % STARTUP_SECONDS)
                time.sleep(0.1)
            yield s
        finally:
            daemon.terminate()
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()


@pytest.fixture
def board(sim):
    import vq9drv

    with vq9drv.Board(0) as b:
        yield b


def vq9(*args, timeout=60, env=None):
    return run_python("-m", "vq9drv", *args, timeout=timeout, env=env)


def ok(*args, **kwargs):
    r = vq9(*args, **kwargs)
    assert r.returncode == 0, r.stderr
    return r.stdout


def errors_of(stderr):
    """The error lines of a command's standard error, without the note an
    open prints."""
    return [line for line in stderr.splitlines() if "initialised it" not in line]


def run_python(*args, timeout=60, **kwargs):
    """Runs this Python with `args`, the environment of the tests."""
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, timeout=timeout, **kwargs
    )
