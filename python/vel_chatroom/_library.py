"""The 19 C exports of libvel_chatroom, one method each, over ctypes.

Texts go in as UTF-8 (the library copies them before the call returns) and
come out of callbacks as Python values: JSON results parsed with
``json.loads`` (the JSON null text and a NULL pointer both become ``None``),
other texts decoded. Callbacks run on the library's threads, with the GIL
taken by ctypes for the length of the call.
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import itertools
import json
import os
import sys
import threading
import traceback
from typing import Any, Callable, Dict, Optional, Sequence, Union

__all__ = [
    "Library",
    "load",
    "find_library",
    "LIBRARY_ENV",
    "JsonText",
    "inside_callback",
]

#: Environment variable naming the shared library to load.
LIBRARY_ENV = "VEL_CHATROOM_LIBRARY"

_SONAME = "libvel_chatroom.so.0"

#: A JSON argument: text passed as it is, or a value given to ``json.dumps``.
JsonText = Union[str, bytes, Dict[str, Any], Sequence[Any], None]

_c_room = ctypes.c_int64
_ENTER_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                             ctypes.c_char_p, ctypes.c_void_p)
_EXIT_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                            ctypes.c_void_p)
_LINK_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)
_SEND_ACK_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                ctypes.c_void_p)
_RECEIVE_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_char_p, ctypes.c_char_p,
                               ctypes.c_void_p)
_QUERY_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                             ctypes.c_void_p)
_ACK_FN = ctypes.CFUNCTYPE(None, _c_room, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)

# name: (restype, argtypes)
_SIGNATURES = {
    "vel_chatroom_init": (None, []),
    "vel_chatroom_cleanup": (None, []),
    "vel_chatroom_reg_enter_cb": (None, [ctypes.c_char_p, _ENTER_FN, ctypes.c_void_p]),
    "vel_chatroom_reg_exit_cb": (None, [ctypes.c_char_p, _EXIT_FN, ctypes.c_void_p]),
    "vel_chatroom_reg_link_condition_cb": (None, [ctypes.c_char_p, _LINK_FN, ctypes.c_void_p]),
    "vel_chatroom_reg_send_msg_arc_cb": (None, [ctypes.c_char_p, _SEND_ACK_FN, ctypes.c_void_p]),
    "vel_chatroom_reg_receive_msg_cb": (None, [ctypes.c_char_p, _RECEIVE_FN, ctypes.c_void_p]),
    "vel_chatroom_reg_receive_notification_cb":
        (None, [ctypes.c_char_p, _RECEIVE_FN, ctypes.c_void_p]),
    "vel_chatroom_enter": (ctypes.c_bool, [_c_room, ctypes.c_char_p, ctypes.c_char_p]),
    "vel_chatroom_exit": (None, [_c_room]),
    "vel_chatroom_send_msg": (None, [_c_room, ctypes.c_char_p]),
    "vel_chatroom_get_members_online_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
    "vel_chatroom_get_msg_history_online_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
    "vel_chatroom_set_member_attribute_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
    "vel_chatroom_get_info_async": (None, [_c_room, ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
    "vel_chatroom_get_members_by_ids_online_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
    "vel_chatroom_kick_member_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, _ACK_FN,
                ctypes.c_void_p]),
    "vel_chatroom_set_proxy":
        (None, [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]),
    "vel_chatroom_temp_mute_member_async":
        (None, [_c_room, ctypes.c_char_p, ctypes.c_int64, ctypes.c_bool, ctypes.c_char_p,
                ctypes.c_char_p, _QUERY_FN, ctypes.c_void_p]),
}

EnterCallback = Callable[[int, int, int, Any, Optional[str], Any], None]
ExitCallback = Callable[[int, int, int, Optional[str], Any], None]
LinkConditionCallback = Callable[[int, int, Optional[str], Any], None]
SendAckCallback = Callable[[int, int, Any, Optional[str], Any], None]
ReceiveCallback = Callable[[int, Any, Optional[str], Any], None]
QueryCallback = Callable[[int, int, Any, Optional[str], Any], None]
AckCallback = Callable[[int, int, Optional[str], Any], None]


def _text_in(value: Optional[Union[str, bytes]]) -> Optional[bytes]:
    if value is None or isinstance(value, bytes):
        return value
    return value.encode("utf-8")


def _json_in(value: JsonText) -> Optional[bytes]:
    if value is None or isinstance(value, (str, bytes)):
        return _text_in(value)
    return json.dumps(value).encode("utf-8")


def _text_out(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", errors="replace")


def _json_out(raw: Optional[bytes]) -> Any:
    """A callback's JSON text as a value; NULL, "" and null are None.

    Text that is not JSON is handed on as text rather than lost: a callback
    must not raise into the library's thread.
    """
    if raw is None:
        return None
    text = raw.decode("utf-8", errors="replace")
    if text.strip() == "":
        return None
    try:
        return json.loads(text)
    except ValueError:
        return text


_in_callback = threading.local()


def inside_callback() -> bool:
    """True on a thread that is running one of the library's callbacks
    (where ``vel_chatroom_cleanup`` is refused)."""
    return getattr(_in_callback, "depth", 0) > 0


def _guarded(function: Callable[..., None]) -> Callable[..., None]:
    """Runs an application callback; an exception is printed, never raised
    into the C caller (ctypes could only print it anyway)."""

    def call(*args: Any) -> None:
        _in_callback.depth = getattr(_in_callback, "depth", 0) + 1
        try:
            function(*args)
        except BaseException:  # pylint: disable=broad-except
            traceback.print_exc(file=sys.stderr)
        finally:
            _in_callback.depth -= 1

    return call


def find_library(path: Optional[str] = None) -> str:
    """The shared library to load: `path` when given, else
    ``$VEL_CHATROOM_LIBRARY``, else what the system loader finds
    (``ctypes.util.find_library("vel_chatroom")``, else the SONAME
    ``libvel_chatroom.so.0``)."""
    if path:
        return path
    from_env = os.environ.get(LIBRARY_ENV, "")
    if from_env:
        return from_env
    return ctypes.util.find_library("vel_chatroom") or _SONAME


class Library:
    """The loaded ``libvel_chatroom``: one method per C export.

    Registered callbacks fill the process-wide slots of the library; this
    object keeps the ctypes function object of each slot alive while it is
    registered, replaces it on a new registration and drops it when the slot
    is emptied with ``None``. Per-call callbacks (queries, kick) share one
    ctypes function per kind; the Python callable waits in a table under a
    number passed as the C ``user_data`` and leaves it when it has been
    called, or at :meth:`cleanup` (after which the library calls nothing).

    Which library thread runs which callback (docs/API.md):

    ==========================================  =======================================
    callback                                    thread
    ==========================================  =======================================
    enter step 1                                the caller, inside :meth:`enter`
    enter step 2                                the room thread (``VEL_Room``); the
                                                caller inside :meth:`enter` when the
                                                room is already entered or missing
    enter step 3, link condition 0              the link thread (``LinkNioThread``);
                                                the room thread when no server is left
    enter step 5 and its link condition         the room thread
    link condition 1 after a link loss          the room thread
    exit                                        the room thread; the caller inside
                                                :meth:`exit` when not logged in
    send acknowledgement                        the room thread; the caller inside
                                                :meth:`send_msg` for local failures
                                                and inside :meth:`exit` (408)
    received message, notification              the room thread
    per-call query callbacks                    the room thread; the caller inside the
                                                method for local failures (414, 20000,
                                                20001)
    ==========================================  =======================================
    """

    def __init__(self, path: Optional[str] = None) -> None:
        """Loads the library (see :func:`find_library` for where from);
        raises ``OSError`` when it cannot be loaded."""
        self.path = find_library(path)
        self._dll = ctypes.CDLL(self.path)
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes
        self._slots: Dict[str, Any] = {}
        self._pending: Dict[int, Callable[..., None]] = {}
        self._pending_lock = threading.Lock()  # Guards _pending.
        self._tokens = itertools.count(1)
        self._query_thunk = _QUERY_FN(self._on_query)
        self._ack_thunk = _ACK_FN(self._on_ack)

    # --- start and stop -------------------------------------------------------

    def init(self) -> None:
        """``vel_chatroom_init``: prepares the library; call it once, first.
        Until :meth:`cleanup`, the interpreter's exit cleans up too: the
        library's threads must not call into an interpreter that is going
        away."""
        self._dll.vel_chatroom_init()
        atexit.register(self.cleanup)

    def cleanup(self) -> None:
        """``vel_chatroom_cleanup``: destroys every room and stops the
        library's threads (within a second). Inside a callback the library
        refuses it with a log line and nothing changes. Otherwise per-call
        callbacks still waiting are forgotten: the library reports nothing
        more."""
        self._dll.vel_chatroom_cleanup()
        if inside_callback():
            return
        atexit.unregister(self.cleanup)
        with self._pending_lock:
            self._pending.clear()

    # --- registered callbacks -------------------------------------------------

    def _register(self, kind: str, c_type: Any, wrap: Callable[[Callable[..., None]], Any],
                  callback: Optional[Callable[..., None]], user_data: Any,
                  reserved: Optional[str]) -> None:
        register = getattr(self._dll, "vel_chatroom_reg_" + kind)
        if callback is None:
            register(_text_in(reserved), c_type(), None)
            self._slots.pop(kind, None)
            return
        thunk = c_type(wrap(_guarded(callback), user_data))
        register(_text_in(reserved), thunk, None)
        self._slots[kind] = thunk  # The slot's old function object goes here.

    def reg_enter_cb(self, callback: Optional[EnterCallback], user_data: Any = None, *,
                     reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_enter_cb``: the enter-step slot.

        ``callback(room_id, step, code, result, extra, user_data)``: `result`
        is the enter result (a dict) at step 5 with 200, else ``None``.
        Runs on the caller's thread (step 1, and step 2 from :meth:`enter`),
        the link thread (step 3) or the room thread (steps 2 and 5).
        ``None`` empties the slot."""
        self._register("enter_cb", _ENTER_FN,
                       lambda f, u: lambda room, step, code, result, extra, _:
                       f(room, step, code, _json_out(result), _text_out(extra), u),
                       callback, user_data, reserved)

    def reg_exit_cb(self, callback: Optional[ExitCallback], user_data: Any = None, *,
                    reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_exit_cb``: the slot told that a room ended.

        ``callback(room_id, code, exit_reason, extra, user_data)``; reason 0
        normal, 1 room invalid, 2 kicked, 3 logged in elsewhere, 4 link error,
        5 blacklisted. Runs on the room thread, or the caller's thread inside
        :meth:`exit` for a room that was not logged in."""
        self._register("exit_cb", _EXIT_FN,
                       lambda f, u: lambda room, code, reason, extra, _:
                       f(room, code, reason, _text_out(extra), u),
                       callback, user_data, reserved)

    def reg_link_condition_cb(self, callback: Optional[LinkConditionCallback],
                              user_data: Any = None, *, reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_link_condition_cb``: the link slot.

        ``callback(room_id, condition, extra, user_data)``; condition 0
        connected (link thread), 1 lost and waiting to reconnect, 2 failed for
        good (room thread)."""
        self._register("link_condition_cb", _LINK_FN,
                       lambda f, u: lambda room, condition, extra, _:
                       f(room, condition, _text_out(extra), u),
                       callback, user_data, reserved)

    def reg_send_msg_arc_cb(self, callback: Optional[SendAckCallback], user_data: Any = None, *,
                            reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_send_msg_arc_cb``: the acknowledgement slot.

        ``callback(room_id, code, result, extra, user_data)``: `result` is the
        message object the server took (200), ``{"client_msg_id": ...}`` for
        a refusal, ``None`` for 10450. Runs on the room thread, or the
        caller's thread inside :meth:`send_msg` (local failures) and
        :meth:`exit` (408)."""
        self._register("send_msg_arc_cb", _SEND_ACK_FN,
                       lambda f, u: lambda room, code, result, extra, _:
                       f(room, code, _json_out(result), _text_out(extra), u),
                       callback, user_data, reserved)

    def reg_receive_msg_cb(self, callback: Optional[ReceiveCallback], user_data: Any = None, *,
                           reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_receive_msg_cb``: messages from other members.

        ``callback(room_id, message, extra, user_data)`` with the message
        object as a dict; runs on the room thread."""
        self._register("receive_msg_cb", _RECEIVE_FN,
                       lambda f, u: lambda room, result, extra, _:
                       f(room, _json_out(result), _text_out(extra), u),
                       callback, user_data, reserved)

    def reg_receive_notification_cb(self, callback: Optional[ReceiveCallback],
                                    user_data: Any = None, *,
                                    reserved: Optional[str] = None) -> None:
        """``vel_chatroom_reg_receive_notification_cb``: type-5 messages.

        ``callback(room_id, attach, extra, user_data)``: `attach` is the
        message's "msg_attach" text as it came (a ``str``, not parsed: the
        library does not write it as JSON). Runs on the room thread."""
        self._register("receive_notification_cb", _RECEIVE_FN,
                       lambda f, u: lambda room, result, extra, _:
                       f(room, _text_out(result), _text_out(extra), u),
                       callback, user_data, reserved)

    # --- rooms and messages ---------------------------------------------------

    def enter(self, room_id: int, request_enter_data: Union[str, bytes],
              enter_info: JsonText = None) -> bool:
        """``vel_chatroom_enter``: enters the local room `room_id` with the
        hexadecimal enter request. `enter_info` holds the display fields
        (``{"nick": ..., "avatar": ..., "ext": ..., "notify_ext": ...}``).
        False when the request cannot be used (enter step 1 then reports
        20000 on this thread); the rest arrives as enter steps 2, 3 and 5."""
        return bool(self._dll.vel_chatroom_enter(room_id, _text_in(request_enter_data),
                                                 _json_in(enter_info)))

    def exit(self, room_id: int) -> None:
        """``vel_chatroom_exit``: leaves the room; the exit callback reports
        the end (reason 0), at once for a room that is not logged in."""
        self._dll.vel_chatroom_exit(room_id)

    def send_msg(self, room_id: int, msg: JsonText) -> None:
        """``vel_chatroom_send_msg``: sends a message input object
        (``{"msg_type", "msg_attach", "client_msg_id", "resend_flag",
        "ext"}``, all optional). The acknowledgement callback reports the
        answer, or a local failure at once on this thread."""
        self._dll.vel_chatroom_send_msg(room_id, _json_in(msg))

    # --- queries and management -----------------------------------------------

    def _park(self, callback: Optional[Callable[..., None]], user_data: Any) -> Optional[int]:
        if callback is None:
            return None
        guarded = _guarded(callback)
        token = next(self._tokens)
        with self._pending_lock:
            self._pending[token] = lambda *args: guarded(*args, user_data)
        return token

    def _take(self, token: Optional[int]) -> Optional[Callable[..., None]]:
        if token is None:
            return None
        with self._pending_lock:
            return self._pending.pop(token, None)

    def _on_query(self, room: int, code: int, result: Optional[bytes], extra: Optional[bytes],
                  token: Optional[int]) -> None:
        function = self._take(token)
        if function is not None:
            function(room, code, _json_out(result), _text_out(extra))

    def _on_ack(self, room: int, code: int, extra: Optional[bytes], token: Optional[int]) -> None:
        function = self._take(token)
        if function is not None:
            function(room, code, _text_out(extra))

    def _query(self, name: str, args: Sequence[Any], callback: Optional[Callable[..., None]],
               user_data: Any, thunk: Any) -> None:
        token = self._park(callback, user_data)
        try:
            getattr(self._dll, name)(*args, thunk if token is not None else type(thunk)(), token)
        except BaseException:
            self._take(token)
            raise

    def get_members_online_async(self, room_id: int, parameters: JsonText,
                                 callback: Optional[QueryCallback], user_data: Any = None, *,
                                 reserved: Optional[str] = None) -> None:
        """``vel_chatroom_get_members_online_async``: online members.

        `parameters`: ``{"type": 0 all | 1 non-guests | 2 guests, "offset": N,
        "limit": N}``. ``callback(room_id, code, members, extra, user_data)``
        with a list of member dicts, or ``None`` when there are none."""
        self._query("vel_chatroom_get_members_online_async",
                    [room_id, _json_in(parameters), _text_in(reserved)], callback, user_data,
                    self._query_thunk)

    def get_msg_history_online_async(self, room_id: int, parameters: JsonText,
                                     callback: Optional[QueryCallback], user_data: Any = None, *,
                                     reserved: Optional[str] = None) -> None:
        """``vel_chatroom_get_msg_history_online_async``: the room's history.

        `parameters`: ``{"start": time in ms (0: newest), "limit": N}``. The
        callback gets a list of message dicts, or ``None`` when empty."""
        self._query("vel_chatroom_get_msg_history_online_async",
                    [room_id, _json_in(parameters), _text_in(reserved)], callback, user_data,
                    self._query_thunk)

    def set_member_attribute_async(self, room_id: int, parameters: JsonText,
                                   callback: Optional[QueryCallback], user_data: Any = None, *,
                                   reserved: Optional[str] = None) -> None:
        """``vel_chatroom_set_member_attribute_async``: sets or clears a
        member's attribute.

        `parameters`: ``{"account_id": ..., "attribute": N, "opt": bool,
        "notify_ext": ... (optional)}``; the callback gets the member dict."""
        self._query("vel_chatroom_set_member_attribute_async",
                    [room_id, _json_in(parameters), _text_in(reserved)], callback, user_data,
                    self._query_thunk)

    def get_info_async(self, room_id: int, callback: Optional[QueryCallback],
                       user_data: Any = None, *, reserved: Optional[str] = None) -> None:
        """``vel_chatroom_get_info_async``: the room information dict."""
        self._query("vel_chatroom_get_info_async", [room_id, _text_in(reserved)], callback,
                    user_data, self._query_thunk)

    def get_members_by_ids_online_async(self, room_id: int, ids: JsonText,
                                        callback: Optional[QueryCallback], user_data: Any = None,
                                        *, reserved: Optional[str] = None) -> None:
        """``vel_chatroom_get_members_by_ids_online_async``: the members
        named in `ids` (a JSON array of account ids, at least one)."""
        self._query("vel_chatroom_get_members_by_ids_online_async",
                    [room_id, _json_in(ids), _text_in(reserved)], callback, user_data,
                    self._query_thunk)

    def kick_member_async(self, room_id: int, account_id: str, notify_ext: Optional[str],
                          callback: Optional[AckCallback], user_data: Any = None, *,
                          reserved: Optional[str] = None) -> None:
        """``vel_chatroom_kick_member_async``: removes a member from the room.

        ``callback(room_id, code, extra, user_data)``."""
        self._query("vel_chatroom_kick_member_async",
                    [room_id, _text_in(account_id), _text_in(notify_ext), _text_in(reserved)],
                    callback, user_data, self._ack_thunk)

    def temp_mute_member_async(self, room_id: int, account_id: str, duration: int,
                               need_notify: bool, notify_ext: Optional[str],
                               callback: Optional[QueryCallback], user_data: Any = None, *,
                               reserved: Optional[str] = None) -> None:
        """``vel_chatroom_temp_mute_member_async``: mutes a member for
        `duration` (the server's unit; seconds for the reference server; 0
        lifts it). The callback gets the temporary-mute dict, whose
        "room_id" is the local room id."""
        self._query("vel_chatroom_temp_mute_member_async",
                    [room_id, _text_in(account_id), duration, bool(need_notify),
                     _text_in(notify_ext), _text_in(reserved)],
                    callback, user_data, self._query_thunk)

    # --- proxy ------------------------------------------------------------------

    def set_proxy(self, type: int, host: Optional[str] = None, port: int = 0,  # noqa: A002
                  user: Optional[str] = None, password: Optional[str] = None) -> None:
        """``vel_chatroom_set_proxy``: the process-wide proxy for link
        connections made afterwards. `type`: 0 none (clears every field),
        1 HTTP, 4 SOCKS4, 5 SOCKS4a, 6 SOCKS5."""
        self._dll.vel_chatroom_set_proxy(type, _text_in(host), port, _text_in(user),
                                         _text_in(password))


_loaded: Dict[str, Library] = {}
_loaded_lock = threading.Lock()  # Guards _loaded.


def load(path: Optional[str] = None) -> Library:
    """The :class:`Library` for `path` (see :func:`find_library`), loaded
    once per process and path: its callback slots are process-wide."""
    resolved = find_library(path)
    with _loaded_lock:
        library = _loaded.get(resolved)
        if library is None:
            library = _loaded[resolved] = Library(resolved)
        return library
