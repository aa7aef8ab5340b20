"""Rooms as Python objects: enter and wait, send with a future, receive from
a queue, leave.

The library's callbacks are process-wide slots, so one :class:`Client`
holds all six and hands each event to the :class:`Room` with its room id.
Events are handled on the library thread that reports them (see
:class:`vel_chatroom.Library`): futures are resolved and queues filled
there, so callables added with ``Future.add_done_callback`` run on that
thread too and must not block on the same room.
"""

from __future__ import annotations

import atexit
import concurrent.futures
import itertools
import queue
import threading
import uuid
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from ._library import JsonText, Library, inside_callback, load

__all__ = ["Client", "Room", "ChatroomError", "EnterError", "SendError", "QueryError",
           "RoomExited"]

# Enter steps and link conditions (docs/API.md).
_STEP_REQUEST, _STEP_STARTED, _STEP_LINK, _STEP_LOGIN = 1, 2, 3, 5
_OK = 200
_VERSION_FLAG_WARNING = 20003
_LINK_CONNECTED, _LINK_WAITING, _LINK_FAILED = 0, 1, 2
# Codes of a failed login that the library tries again by itself.
_RETRIED_LOGIN_CODES = frozenset({408, 404, 500, 13002})
# Given when the library ends an enter without naming a code of its own.
_NO_LINK_SERVER = 10001
_NO_SUCH_ROOM = 20000
# Real seconds an enter waits, after link condition 2, for the failed step.
_STEP_AFTER_LINK_FAILED_S = 1.0


class ChatroomError(Exception):
    """A failure the library reported with a result code."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(f"{message}: {code}")
        self.code = code


class EnterError(ChatroomError):
    """The enter failed; `step` is the enter step that reported `code`."""

    def __init__(self, step: int, code: int) -> None:
        super().__init__(code, f"enter failed at step {step}")
        self.step = step


class SendError(ChatroomError):
    """A message was refused or not acknowledged; `result` is what the
    acknowledgement carried (``{"client_msg_id": ...}`` or ``None``)."""

    def __init__(self, code: int, result: Any) -> None:
        super().__init__(code, "message not acknowledged")
        self.result = result


class QueryError(ChatroomError):
    """A query or management call answered with a code other than 200."""


class RoomExited(ChatroomError):
    """The room ended (`code`, `reason` as the exit callback gave them)
    before the awaited answer came."""

    def __init__(self, code: int, reason: int) -> None:
        super().__init__(code, f"room ended (reason {reason})")
        self.reason = reason


def _complete(future: "concurrent.futures.Future[Any]", result: Any = None,
              error: Optional[BaseException] = None) -> None:
    if future.done():
        return
    if error is not None:
        future.set_exception(error)
    else:
        future.set_result(result)


class Room:
    """One local room. Made by :meth:`Client.room`; use it as a context
    manager (enter on the way in, exit on the way out) or call
    :meth:`enter` and :meth:`exit`.

    :attr:`messages` is a ``queue.Queue`` of received message dicts and
    :attr:`notifications` one of notification texts; both get ``None`` once
    the room has ended. Iterating over the room yields messages until then.
    A room is entered once; after a failed enter it may be entered again.
    """

    def __init__(self, client: "Client", room_id: int, request: Union[str, bytes],
                 enter_info: JsonText) -> None:
        self.client = client
        self.room_id = room_id
        self._request = request
        self._enter_info = enter_info
        self.messages: "queue.Queue[Optional[Dict[str, Any]]]" = queue.Queue()
        self.notifications: "queue.Queue[Optional[str]]" = queue.Queue()
        #: The last link condition reported (None before the first).
        self.link_condition: Optional[int] = None
        #: The enter result of the last login: {"my_info": ..., "room_info": ...}.
        self.enter_result: Optional[Dict[str, Any]] = None
        self._lock = threading.Lock()  # Guards the fields below.
        self._entering: Optional["concurrent.futures.Future[Dict[str, Any]]"] = None
        self._last_failure: Tuple[int, int] = (_STEP_LINK, _NO_LINK_SERVER)
        self._exited: "concurrent.futures.Future[Tuple[int, int]]" = concurrent.futures.Future()
        self._acks: Dict[str, "concurrent.futures.Future[Dict[str, Any]]"] = {}
        self._sending = threading.local()  # The client_msg_id being sent on this thread.

    # --- entering and leaving -------------------------------------------------

    def enter(self, timeout: Optional[float] = None) -> Dict[str, Any]:
        """Enters the room and waits for the login (enter step 5 with 200);
        returns the enter result. Raises :class:`EnterError` with the code
        when a step fails for good (the request cannot be used, no link
        server can be reached, the login is refused with a code that is not
        retried, or link condition 2), and ``TimeoutError`` after `timeout`
        seconds (the library keeps trying: call :meth:`exit`)."""
        with self._lock:
            failed = self._entering is not None and self._entering.done() and \
                self._entering.exception(0) is not None
            if self.exited or (self._entering is not None and not failed):
                raise RuntimeError(f"room {self.room_id} was entered before")
            self._entering = concurrent.futures.Future()
            self._last_failure = (_STEP_LINK, _NO_LINK_SERVER)
            entering = self._entering
        self.client._attach(self)
        if not self.client.library.enter(self.room_id, self._request, self._enter_info):
            # Step 1 has reported its code on this thread by now; this is
            # the code it gives when it has not.
            self._fail_enter(_STEP_REQUEST, _NO_SUCH_ROOM)
        try:
            return entering.result(timeout)
        except concurrent.futures.TimeoutError:
            raise TimeoutError(f"room {self.room_id}: no login within {timeout} s") from None

    def exit(self, timeout: Optional[float] = None) -> Tuple[int, int]:
        """Leaves the room and waits for the exit callback; returns its code
        and exit reason. Messages still waiting for their acknowledgement
        fail with :class:`RoomExited` (or the 408 the library gives them).
        A room never entered ends at once (code 20000)."""
        if self.exited:
            return self._exited.result()
        self.client._attach(self)
        self.client.library.exit(self.room_id)
        try:
            return self._exited.result(timeout)
        except concurrent.futures.TimeoutError:
            raise TimeoutError(f"room {self.room_id}: no exit within {timeout} s") from None

    @property
    def exited(self) -> bool:
        """True once the room has ended (left, kicked, or cleaned up)."""
        return self._exited.done()

    def __enter__(self) -> "Room":
        try:
            self.enter(self.client.timeout)
        except (EnterError, TimeoutError):
            # A failed enter leaves the room in the library until it is left.
            self.exit(self.client.timeout)
            raise
        return self

    def __exit__(self, *exc: Any) -> None:
        if not self.exited:
            self.exit(self.client.timeout)

    # --- messages ---------------------------------------------------------------

    def send(self, msg: Union[str, Dict[str, Any]], msg_type: int = 0,
             **fields: Any) -> "concurrent.futures.Future[Dict[str, Any]]":
        """Sends a message: `msg` is the text ("msg_attach") or a whole
        message input dict; `fields` add keys ("ext", "resend_flag", ...).
        A missing "client_msg_id" is made up. The future gets the message
        object the server took, or :class:`SendError` with the code (13004
        muted, 10450 too large, 20001 not logged in, 408 unanswered...)."""
        message = dict(msg) if isinstance(msg, dict) else {"msg_type": msg_type,
                                                           "msg_attach": msg}
        message.update(fields)
        message.setdefault("client_msg_id", uuid.uuid4().hex)
        msg_id = str(message["client_msg_id"])
        future: "concurrent.futures.Future[Dict[str, Any]]" = concurrent.futures.Future()
        with self._lock:
            if msg_id in self._acks:
                raise ValueError(f"client_msg_id {msg_id!r} is already waiting for its answer")
            self._acks[msg_id] = future
        self._sending.msg_id = msg_id
        try:
            self.client.library.send_msg(self.room_id, message)
        finally:
            self._sending.msg_id = None
        return future

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        """Received messages, in order, until the room ends."""
        while True:
            message = self.messages.get()
            if message is None:
                self.messages.put(None)  # Later iterations end too.
                return
            yield message

    # --- queries and management (each answer is a Future) -----------------------

    def _query(self, call: str, *args: Any, empty: Any = None,
               has_result: bool = True) -> "concurrent.futures.Future[Any]":
        future: "concurrent.futures.Future[Any]" = concurrent.futures.Future()

        def answer(_room: int, code: int, *rest: Any) -> None:
            result = rest[0] if has_result else None
            if code != _OK:
                _complete(future, error=QueryError(code, f"{call} refused"))
            else:
                _complete(future, empty if result is None else result)

        getattr(self.client.library, call)(self.room_id, *args, answer)
        return future

    def members(self, type: int = 0, offset: int = 0,  # noqa: A002
                limit: int = 100) -> "concurrent.futures.Future[List[Dict[str, Any]]]":
        """Online members (type 0 all, 1 non-guests, 2 guests) as a list."""
        return self._query("get_members_online_async",
                           {"type": type, "offset": offset, "limit": limit}, empty=[])

    def history(self, start: int = 0,
                limit: int = 20) -> "concurrent.futures.Future[List[Dict[str, Any]]]":
        """Messages before `start` (ms since 1970; 0: the newest) as a list."""
        return self._query("get_msg_history_online_async", {"start": start, "limit": limit},
                           empty=[])

    def info(self) -> "concurrent.futures.Future[Dict[str, Any]]":
        """The room information dict."""
        return self._query("get_info_async")

    def members_by_ids(self, ids: Sequence[str]) -> "concurrent.futures.Future[List[Dict[str, Any]]]":
        """The members with these account ids, as a list."""
        return self._query("get_members_by_ids_online_async", list(ids), empty=[])

    def set_member_attribute(self, account_id: str, attribute: int, opt: bool,
                             notify_ext: Optional[str] = None) -> "concurrent.futures.Future[Any]":
        """Sets (`opt` True) or clears an attribute; the member dict."""
        parameters: Dict[str, Any] = {"account_id": account_id, "attribute": attribute,
                                      "opt": opt}
        if notify_ext is not None:
            parameters["notify_ext"] = notify_ext
        return self._query("set_member_attribute_async", parameters)

    def kick(self, account_id: str, notify_ext: str = "") -> "concurrent.futures.Future[None]":
        """Removes a member; the future gets ``None`` on success."""
        return self._query("kick_member_async", account_id, notify_ext, has_result=False)

    def temp_mute(self, account_id: str, duration: int, need_notify: bool = False,
                  notify_ext: str = "") -> "concurrent.futures.Future[Dict[str, Any]]":
        """Mutes a member for `duration` (the server's unit); the
        temporary-mute dict."""
        return self._query("temp_mute_member_async", account_id, duration, need_notify,
                           notify_ext)

    # --- events from the client (library threads) --------------------------------

    def _fail_enter(self, step: int, code: int) -> None:
        with self._lock:
            entering = self._entering
            self._last_failure = (step, code)
        if entering is not None:
            _complete(entering, error=EnterError(step, code))

    def _on_enter(self, step: int, code: int, result: Any) -> None:
        if step == _STEP_LOGIN and code == _OK:
            self.enter_result = result
            with self._lock:
                entering = self._entering
            if entering is not None:
                _complete(entering, result)
        elif code == _OK or (step == _STEP_REQUEST and code == _VERSION_FLAG_WARNING):
            return
        elif step == _STEP_LOGIN and code in _RETRIED_LOGIN_CODES:
            with self._lock:
                self._last_failure = (step, code)
        else:
            self._fail_enter(step, code)

    def _on_link(self, condition: int) -> None:
        self.link_condition = condition
        if condition != _LINK_FAILED:
            return
        # The step that failed (3 or 5, with its code) is reported right
        # after this; the timer only covers a report that never comes.
        with self._lock:
            entering = self._entering
        if entering is not None and not entering.done():
            timer = threading.Timer(_STEP_AFTER_LINK_FAILED_S,
                                    lambda: self._fail_enter(*self._last_failure))
            timer.daemon = True
            timer.start()

    def _on_ack(self, code: int, result: Any) -> None:
        msg_id = result.get("client_msg_id") if isinstance(result, dict) else None
        if msg_id is None:
            # Only local failures come without the message's id, on the
            # sending thread inside send_msg.
            msg_id = getattr(self._sending, "msg_id", None)
        with self._lock:
            future = self._acks.pop(str(msg_id), None) if msg_id is not None else None
        if future is None:
            return
        if code == _OK:
            _complete(future, result)
        else:
            _complete(future, error=SendError(code, result))

    def _on_exit(self, code: int, reason: int) -> None:
        with self._lock:
            acks, self._acks = self._acks, {}
            entering, self._entering = self._entering, None
        ended = RoomExited(code, reason)
        if entering is not None:
            _complete(entering, error=ended)
        for future in acks.values():
            _complete(future, error=ended)
        _complete(self._exited, (code, reason))
        self.messages.put(None)
        self.notifications.put(None)


class Client:
    """The process's use of the library: ``vel_chatroom_init`` when made,
    every callback slot registered and dispatched by room id, and
    ``vel_chatroom_cleanup`` at :meth:`close` (or the end of a ``with``
    block, or the interpreter's exit). One at a time per process.

    `library` is a :class:`Library` or a path (see
    :func:`vel_chatroom.find_library`); `timeout` bounds the waits of the
    rooms' context managers (seconds, ``None``: no bound).
    """

    _active: Optional["Client"] = None
    _active_lock = threading.Lock()  # Guards _active.

    def __init__(self, library: Union[Library, str, None] = None,
                 timeout: Optional[float] = 60.0) -> None:
        self.library = library if isinstance(library, Library) else load(library)
        self.timeout = timeout
        self._rooms: Dict[int, Room] = {}
        self._lock = threading.Lock()  # Guards _rooms.
        self._ids = itertools.count(1)
        with Client._active_lock:
            if Client._active is not None:
                raise RuntimeError("a vel_chatroom.Client is already open in this process")
            Client._active = self
        lib = self.library
        lib.init()
        lib.reg_enter_cb(lambda room, step, code, result, *_: self._to(room, "_on_enter", step,
                                                                      code, result))
        lib.reg_exit_cb(lambda room, code, reason, *_: self._ended(room, code, reason))
        lib.reg_link_condition_cb(lambda room, condition, *_: self._to(room, "_on_link",
                                                                       condition))
        lib.reg_send_msg_arc_cb(lambda room, code, result, *_: self._to(room, "_on_ack", code,
                                                                        result))
        lib.reg_receive_msg_cb(lambda room, message, *_: self._put(room, "messages", message))
        lib.reg_receive_notification_cb(lambda room, text, *_: self._put(room, "notifications",
                                                                         text))
        self._closed = False
        atexit.register(self.close)  # Runs before the library's own hook.

    def room(self, request: Union[str, bytes], room_id: Optional[int] = None,
             enter_info: JsonText = None) -> Room:
        """A room for the enter request `request` (not entered yet); its
        local id is `room_id`, or the next free one."""
        with self._lock:
            if room_id is None:
                room_id = next(i for i in self._ids if i not in self._rooms)
            elif room_id in self._rooms:
                raise ValueError(f"room id {room_id} is in use")
            room = self._rooms[room_id] = Room(self, room_id, request, enter_info)
        return room

    def close(self) -> None:
        """Cleans the library up: every room is destroyed without its exit
        callback, so the rooms still open end here with
        :class:`RoomExited` (code 0, reason 0). Call it from your own
        thread, never from inside a callback."""
        if self._closed:
            return
        if inside_callback():
            raise RuntimeError("Client.close() inside a library callback: the library would "
                               "refuse its clean-up; close from your own thread")
        self._closed = True
        atexit.unregister(self.close)
        self.library.cleanup()
        for kind in ("enter_cb", "exit_cb", "link_condition_cb", "send_msg_arc_cb",
                     "receive_msg_cb", "receive_notification_cb"):
            getattr(self.library, "reg_" + kind)(None)
        with self._lock:
            rooms, self._rooms = list(self._rooms.values()), {}
        for room in rooms:
            room._on_exit(0, 0)
        with Client._active_lock:
            Client._active = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # Rooms join the table when made and leave it when the library reports
    # their end (or at close), so that events of a room id reach only its
    # current Room.
    def _attach(self, room: Room) -> None:
        with self._lock:
            known = self._rooms.get(room.room_id)
            if known is not None and known is not room:
                raise ValueError(f"room id {room.room_id} is in use")
            self._rooms[room.room_id] = room

    def _detach(self, room: Room) -> None:
        with self._lock:
            if self._rooms.get(room.room_id) is room:
                del self._rooms[room.room_id]

    def _find(self, room_id: int) -> Optional[Room]:
        with self._lock:
            return self._rooms.get(room_id)

    def _to(self, room_id: int, handler: str, *args: Any) -> None:
        room = self._find(room_id)
        if room is not None:
            getattr(room, handler)(*args)

    def _put(self, room_id: int, queue_name: str, item: Any) -> None:
        room = self._find(room_id)
        if room is not None:
            getattr(room, queue_name).put(item)

    def _ended(self, room_id: int, code: int, reason: int) -> None:
        room = self._find(room_id)
        if room is None:
            return
        self._detach(room)
        room._on_exit(code, reason)
