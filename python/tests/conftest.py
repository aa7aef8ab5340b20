"""The reference server and enter requests for the binding's tests.

The programs come from the environment CTest sets (VEL_LINK_SERVER,
VEL_ENTER_TOKEN, VEL_CHATROOM_LIBRARY, VEL_RSA_TEST_MODULUS); run by hand,
the tests look for them in ../build.
"""

from __future__ import annotations

import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import tempfile
from typing import Iterator, List

import pytest

_ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(_ROOT / "python"))

# The library reads these once, at the first enter of the process: the
# clock runs faster for the waits of an unreachable server, and its data
# folders are the session's own.
os.environ.setdefault("VEL_CHATROOM_TIME_SCALE", "50")
_DATA = tempfile.TemporaryDirectory(prefix="vel_python_test_")
for _name, _sub in (("HOME", ""), ("XDG_DATA_HOME", "data"),
                    ("VEL_CHATROOM_COMMON_DATA_DIR", "common")):
    os.makedirs(os.path.join(_DATA.name, _sub), exist_ok=True)
    os.environ[_name] = os.path.join(_DATA.name, _sub)

import vel_chatroom  # noqa: E402  (after the environment is set)

ACCOUNTS = {"alice": "token-alice", "bob": "token-bob", "bot": "token-bot"}
WAIT = 10.0  # Real seconds allowed for an answer.


def _program(variable: str, relative: str) -> str:
    path = os.environ.get(variable) or str(_ROOT / "build" / relative)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built (set {variable})")
    return path


def _stop(process: subprocess.Popen) -> None:
    """Ends a child by its pid: its control channel closes first, a signal
    follows when it does not end."""
    if process.stdin is not None:
        process.stdin.close()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        os.kill(process.pid, signal.SIGKILL)
        process.wait()


class LinkServer:
    """vel_link_server on a free loopback port, its accounts and wire log
    in `folder`."""

    def __init__(self, folder: pathlib.Path) -> None:
        accounts = folder / "accounts"
        accounts.write_text("".join(f"{a} {t}\n" for a, t in ACCOUNTS.items()))
        self.process = subprocess.Popen(
            [_program("VEL_LINK_SERVER", "tools/vel_link_server"), "--host", "127.0.0.1",
             "--port", "0", "--log", str(folder / "wire.jsonl"), "--control", "stdin",
             "--accounts", str(accounts), "--quiet"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("port "):
            _stop(self.process)
            raise RuntimeError(f"vel_link_server did not start: {line!r}")
        self.address = "127.0.0.1:" + line.split()[1]

    def control(self, command: str) -> str:
        """One command on the server's control channel; its answer line."""
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        return self.process.stdout.readline().strip() if ready else ""

    def stop(self) -> None:
        _stop(self.process)


def free_port() -> int:
    """A loopback port nothing listens on at the time of the call."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def mint_request(link: str, account: str, room: int = 42, token: str = "") -> str:
    """An enter request made with vel_enter_token for the server's key."""
    argv: List[str] = [_program("VEL_ENTER_TOKEN", "tools/vel_enter_token"), "--link", link,
                       "--account", account, "--token", token or ACCOUNTS[account],
                       "--room", str(room), "--rsa-version", "0"]
    modulus = os.environ.get("VEL_RSA_TEST_MODULUS")
    if modulus:
        argv += ["--rsa-modulus", modulus]
    return subprocess.run(argv, check=True, capture_output=True, text=True,
                          timeout=WAIT).stdout.strip()


@pytest.fixture
def server(tmp_path: pathlib.Path) -> Iterator[LinkServer]:
    running = LinkServer(tmp_path)
    yield running
    running.stop()


@pytest.fixture
def library() -> vel_chatroom.Library:
    return vel_chatroom.load(_program("VEL_CHATROOM_LIBRARY", "libvel_chatroom.so"))


@pytest.fixture
def client(library: vel_chatroom.Library) -> Iterator[vel_chatroom.Client]:
    """A Client for the test, cleaned up at its end."""
    with vel_chatroom.Client(library, timeout=WAIT) as opened:
        yield opened
