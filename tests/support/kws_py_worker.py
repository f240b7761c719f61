#!/usr/bin/env python3
"""A worker on another binding (python3-zmq over libzmq), for tests: it connects as a user's own
worker would and answers each call by the descriptor's "program":

  echo        retcode 200, then the request body as a message of its own
  frames:N    retcode 200, then the request body cut into N frames of one message
  huge:MIB    retcode 200, then a frame of MIB MiB (never written: the pages stay untouched)

From the environment (besides KWS_0MQ_SOCKET and KWS_0MQ_UUID):
  KWS_PY_HEARTBEAT_MS   ZMQ_HEARTBEAT_IVL of the socket (its time-out is the same)
  KWS_PY_PASSWORD       the PLAIN password presented instead of the channel's
  KWS_PY_STARTS_FILE    gets one line "<pid>" per start
"""
import json
import mmap
import os
import sys

import zmq

MAGIC = b"KWS\x13\x07"
ONLINE = MAGIC + b"|online"
SUBMIT = MAGIC + b"|submit"


def retcode(code):
    return MAGIC + b"|retcode|" + str(code).encode()


def main():
    parent = os.getppid()
    starts = os.environ.get("KWS_PY_STARTS_FILE")
    if starts:
        with open(starts, "a") as f:
            f.write("%d\n" % os.getpid())
    ctx = zmq.Context()
    s = ctx.socket(zmq.PAIR)
    s.linger = 2000
    s.plain_username = b"zeroro"
    s.plain_password = os.environ.get("KWS_PY_PASSWORD", os.environ["KWS_0MQ_UUID"]).encode()
    heartbeat = int(os.environ.get("KWS_PY_HEARTBEAT_MS", "0"))
    if heartbeat:
        s.heartbeat_ivl = heartbeat
    s.connect(os.environ["KWS_0MQ_SOCKET"])
    s.send(ONLINE)
    while os.getppid() == parent:
        if not s.poll(200):
            continue
        frames = s.recv_multipart()
        if len(frames) != 3 or frames[0] != SUBMIT:
            continue
        program = json.loads(frames[1])["SVC"]["program"]
        body = frames[2]
        step, _, arg = program.partition(":")
        s.send(retcode(200))
        if step == "frames":
            n = max(1, int(arg))
            size = -(-len(body) // n)
            s.send_multipart([body[i * size:(i + 1) * size] for i in range(n)])
        elif step == "huge":
            # Zero-copy from an anonymous mapping: announces the size without touching the pages.
            m = mmap.mmap(-1, int(arg) << 20)
            s.send(memoryview(m), copy=False)
        else:
            s.send(body)
    return 0


if __name__ == "__main__":
    sys.exit(main())
