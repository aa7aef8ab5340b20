"""The binding against the reference server: enter, send and its
acknowledgement, received messages, queries, failures raising with their
codes, and the C layer's own conversions."""

from __future__ import annotations

import concurrent.futures
import gc
import os
import pathlib
import queue
import re
import subprocess
import sys
import threading
import time

import pytest

import vel_chatroom
from conftest import WAIT, free_port, mint_request

ECHO_BOT = pathlib.Path(__file__).resolve().parents[1] / "examples" / "echo_bot.py"


def test_enter_send_acknowledge_and_receive(server, client):
    alice = client.room(mint_request(server.address, "alice"), enter_info={"nick": "Alice"})
    bob = client.room(mint_request(server.address, "bob"))
    with alice, bob:
        assert alice.enter_result["my_info"]["account_id"] == "alice"
        assert alice.enter_result["room_info"]["id"] == 42

        sent = alice.send("hello", ext="e-1")
        ack = sent.result(WAIT)
        assert (ack["msg_attach"], ack["room_id"]) == ("hello", 42)

        received = bob.messages.get(timeout=WAIT)
        assert received["from_id"] == "alice"
        assert received["from_nick"] == "Alice"
        assert received["client_msg_id"] == ack["client_msg_id"]
        assert alice.messages.empty(), "a sender does not receive its own message"
    assert alice.exited and bob.exited
    assert bob.messages.get_nowait() is None, "the queue ends with the room"


def test_notifications_reach_both_queues_with_their_text_unparsed(server, client):
    alice = client.room(mint_request(server.address, "alice"))
    bob = client.room(mint_request(server.address, "bob"))
    with alice, bob:
        alice.send({"msg_type": 5, "msg_attach": '{"topic": 1}'}).result(WAIT)
        assert bob.notifications.get(timeout=WAIT) == '{"topic": 1}'
        assert bob.messages.get(timeout=WAIT)["msg_type"] == 5


def test_a_room_logs_in_again_after_a_link_loss(server, client):
    """The relogin's enter steps and link conditions go to the same Room,
    which keeps working; the faster clock shortens the library's wait."""
    alice = client.room(mint_request(server.address, "alice"))
    with alice:
        first = alice.enter_result
        assert server.control("close alice").startswith("ok")
        for _ in range(int(WAIT / 0.01)):
            if alice.enter_result is not first and alice.link_condition == 0:
                break
            time.sleep(0.01)
        assert alice.enter_result is not first, "no relogin"
        assert alice.send("after the relogin").result(WAIT)["msg_attach"] == "after the relogin"


def test_acknowledgements_find_their_own_messages(server, client):
    """Several sends in flight: each future gets the answer naming its id."""
    with client.room(mint_request(server.address, "alice")) as alice:
        futures = {f"m-{i}": alice.send({"msg_type": 0, "msg_attach": f"text {i}",
                                         "client_msg_id": f"m-{i}"}) for i in range(20)}
        for msg_id, future in futures.items():
            assert future.result(WAIT)["client_msg_id"] == msg_id


def test_queries_return_parsed_results(server, client):
    alice = client.room(mint_request(server.address, "alice"))
    bob = client.room(mint_request(server.address, "bob"))
    with alice, bob:
        alice.send("for the history").result(WAIT)
        members = alice.members().result(WAIT)
        assert sorted(m["account_id"] for m in members) == ["alice", "bob"]
        assert alice.info().result(WAIT)["online_count"] == 2
        assert [m["msg_attach"] for m in bob.history().result(WAIT)] == ["for the history"]
        assert [m["account_id"] for m in bob.members_by_ids(["alice"]).result(WAIT)] == ["alice"]
        muted = alice.temp_mute("bob", 60).result(WAIT)
        assert (muted["temp_mute"], muted["room_id"]) == (1, alice.room_id), \
            "the mute result names the local room"
        with pytest.raises(vel_chatroom.SendError) as refused:
            bob.send("muted").result(WAIT)
        assert refused.value.code == 13004

        assert alice.set_member_attribute("bob", 1, True).result(WAIT)["type"] == 2
        assert alice.kick("bob").result(WAIT) is None
        for _ in bob:  # ends once the kicked room has ended
            pass
        assert bob.exit(0)[1] == 2, "kicked by a manager"


def test_empty_history_is_an_empty_list_and_null_at_the_c_layer(server, client):
    with client.room(mint_request(server.address, "alice", room=43)) as alice:
        assert alice.history().result(WAIT) == []
        answers: "queue.Queue[tuple]" = queue.Queue()
        client.library.get_msg_history_online_async(
            alice.room_id, {"start": 0, "limit": 5},
            lambda *args: answers.put(args), "tag")
        assert answers.get(timeout=WAIT) == (alice.room_id, 200, None, "", "tag")


@pytest.mark.parametrize("request_of, step, code", [
    (lambda address: "not an enter request", 1, 20000),
    (lambda address: mint_request(address, "alice", token="wrong"), 5, 10001),
    # Three connection rounds, on the faster clock.
    (lambda address: mint_request(f"127.0.0.1:{free_port()}", "alice"), 3, 10001),
], ids=["unreadable request", "refused login", "unreachable server"])
def test_failed_enter_raises_with_step_and_code(server, client, request_of, step, code):
    room = client.room(request_of(server.address))
    with pytest.raises(vel_chatroom.EnterError) as failed:
        with room:
            pass
    assert (failed.value.step, failed.value.code) == (step, code)
    assert room.exited, "the context manager leaves the room it could not enter"


def test_local_failures_raise_on_the_calling_thread(server, client):
    idle = client.room(mint_request(server.address, "bob"))
    with pytest.raises(vel_chatroom.SendError) as not_entered:
        idle.send("nobody listens").result(0)  # answered inside send()
    assert not_entered.value.code == 20000
    with client.room(mint_request(server.address, "alice")) as alice:
        for bad in (alice.members_by_ids([]),
                    alice._query("get_members_online_async", {"offset": 0})):
            with pytest.raises(vel_chatroom.QueryError) as refused:
                bad.result(0)
            assert refused.value.code == 414
    assert idle.exit(WAIT) == (20000, 0)


def test_callbacks_run_on_library_threads(server, client):
    with client.room(mint_request(server.address, "alice")) as alice:
        ran_on: "concurrent.futures.Future[int]" = concurrent.futures.Future()
        sent = alice.send("which thread")
        sent.add_done_callback(lambda _: ran_on.set_result(threading.get_ident()))
        assert ran_on.result(WAIT) != threading.get_ident()


def test_a_registered_callback_outlives_its_last_python_reference(server, client):
    got: "queue.Queue[tuple]" = queue.Queue()

    def register() -> None:
        client.library.reg_receive_msg_cb(lambda room, message, extra, data:
                                          got.put((room, message["msg_attach"], extra, data)),
                                          "mine")

    alice = client.room(mint_request(server.address, "alice"))
    bob = client.room(mint_request(server.address, "bob"))
    with alice, bob:
        register()
        gc.collect()
        alice.send("still called").result(WAIT)
        assert got.get(timeout=WAIT) == (bob.room_id, "still called", None, "mine")


def test_echo_bot_answers_a_message(server, client):
    bot = subprocess.Popen(
        [sys.executable, str(ECHO_BOT), "--count", "1",
         "--library", client.library.path, mint_request(server.address, "bot")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        env=dict(os.environ, PYTHONPATH=str(ECHO_BOT.parents[1])))
    try:
        with client.room(mint_request(server.address, "alice")) as alice:
            assert bot.stdout.readline().strip() == "entered"
            alice.send("ping").result(WAIT)
            answer = alice.messages.get(timeout=WAIT)
            assert (answer["from_id"], answer["msg_attach"]) == ("bot", "echo: ping")
        assert bot.wait(WAIT) == 0, bot.stdout.read()
    finally:
        if bot.poll() is None:
            bot.kill()
            bot.wait()


def test_versions_follow_the_header():
    root = pathlib.Path(__file__).resolve().parents[2]
    header = (root / "include" / "vel_chatroom" / "vel_chatroom.h").read_text()
    version = re.search(r'VEL_CHATROOM_VERSION_STRING "([^"]+)"', header).group(1)
    project = (root / "python" / "pyproject.toml").read_text()
    assert vel_chatroom.__version__ == version
    assert f'version = "{version}"' in project


def test_every_export_of_the_header_is_bound(library):
    root = pathlib.Path(__file__).resolve().parents[2]
    header = (root / "include" / "vel_chatroom" / "vel_chatroom.h").read_text()
    declared = dict(re.findall(r"VEL_CHATROOM_API\s+\w+\s+(vel_chatroom_\w+)\s*\(([^)]*)\)",
                               header))
    assert len(declared) == 19
    for name, parameters in declared.items():
        count = 0 if parameters.strip() == "void" else parameters.count(",") + 1
        assert callable(getattr(library, name[len("vel_chatroom_"):])), name
        assert len(getattr(library._dll, name).argtypes) == count, name
