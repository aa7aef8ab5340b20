#!/usr/bin/env python3
"""Enters a room and answers every message it receives with "echo: TEXT".

    python3 echo_bot.py [--library PATH] [--count N] REQUEST

REQUEST is an enter request, for example from
``vel_enter_token --link 127.0.0.1:PORT --account bot --token t --room 42``.
Prints "entered" once logged in; stops after N answers (default: never,
until Ctrl-C) and leaves the room.
"""

import argparse
import sys

import vel_chatroom


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("request", help="the enter request (hexadecimal)")
    parser.add_argument("--library", help="path of libvel_chatroom.so")
    parser.add_argument("--count", type=int, default=0, help="answers before leaving")
    parser.add_argument("--nick", default="Echo bot")
    args = parser.parse_args()

    with vel_chatroom.Client(args.library) as client:
        try:
            room = client.room(args.request, enter_info={"nick": args.nick})
            with room:
                print("entered", flush=True)
                answered = 0
                for message in room:  # on this thread: the room's thread stays free
                    if message.get("msg_type") != 0:
                        continue
                    reply = room.send("echo: " + message.get("msg_attach", ""))
                    reply.result(client.timeout)
                    answered += 1
                    if answered == args.count:
                        break
        except vel_chatroom.ChatroomError as error:
            print(f"echo bot: {error}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
