#!/usr/bin/env python3
"""Holds kept-alive connections open and idle, as a room of exam clients between two saves.

    bench/idle_holder.py PORT COUNT PATH READY_FILE

Opens COUNT connections to 127.0.0.1:PORT, sends one GET of PATH on each and reads its whole
answer, then leaves them idle. Once every answer is in it writes "<open> <failed>" to READY_FILE;
on SIGTERM or SIGINT it writes "<still open> <closed by the server>" to READY_FILE.done and ends.
Raises its own descriptor limit to the hard limit first (COUNT plus a few are needed).
"""
import resource
import selectors
import signal
import socket
import sys
import time


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        sys.exit(f"[holder] the descriptor limit is {hard}, {need} are needed")
    if soft == resource.RLIM_INFINITY or soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def answer_complete(buf):
    """True once buf holds a whole answer with a Content-Length (the server's answers all have one)."""
    head_end = buf.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = 0
    for line in buf[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buf) >= head_end + 4 + length


def main():
    port, count, path, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    raise_nofile(count + 64)
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()

    sel = selectors.DefaultSelector()
    pending = {}  # socket -> the answer's bytes so far
    idle = []  # sockets whose answer is whole
    failed = [0]
    # Opened in batches of a few hundred so the listen backlog never overflows.
    for start in range(0, count, 256):
        for _ in range(start, min(count, start + 256)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(request)
            except OSError:
                failed[0] += 1
                s.close()
                continue
            s.setblocking(False)
            pending[s] = b""
            sel.register(s, selectors.EVENT_READ)
        # Read what has come in so far before opening the next batch.
        deadline = time.monotonic() + 0.05
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.01):
                read_some(key.fileobj, pending, idle, failed, sel)

    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            read_some(key.fileobj, pending, idle, failed, sel)
    for s in pending:  # no whole answer within a minute
        failed[0] += 1
        s.close()
    with open(ready, "w") as f:
        f.write(f"{len(idle)} {failed[0]}\n")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    while not stop:
        time.sleep(0.2)

    closed = 0
    for s in idle:
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass  # nothing to read and not closed: still held
        except OSError:
            closed += 1
    with open(ready + ".done", "w") as f:
        f.write(f"{len(idle) - closed} {closed}\n")


def read_some(s, pending, idle, failed, sel):
    """Reads what s has; once its answer is whole s moves from pending to idle."""
    try:
        data = s.recv(65536)
    except BlockingIOError:
        return
    except OSError:
        data = b""
    if not data:  # closed before its answer was whole
        sel.unregister(s)
        del pending[s]
        failed[0] += 1
        s.close()
        return
    buf = pending[s] + data
    if answer_complete(buf):
        sel.unregister(s)
        del pending[s]
        idle.append(s)
    else:
        pending[s] = buf


if __name__ == "__main__":
    main()
