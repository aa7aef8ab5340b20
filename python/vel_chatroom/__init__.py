"""Python binding of libvel_chatroom, the chatroom client library.

:class:`Library` is the C interface, one method per export; :class:`Client`
and :class:`Room` are the idiomatic layer on top of it.
"""

from ._library import LIBRARY_ENV, JsonText, Library, find_library, load
from ._room import (ChatroomError, Client, EnterError, QueryError, Room, RoomExited,
                    SendError)

__version__ = "0.1.0"

__all__ = [
    "LIBRARY_ENV", "JsonText", "Library", "find_library", "load",
    "ChatroomError", "Client", "EnterError", "QueryError", "Room", "RoomExited", "SendError",
]
