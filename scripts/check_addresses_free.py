#!/usr/bin/env python3
"""Exits 1 with a message naming each listen address (HOST:PORT) that cannot be bound right
now, 0 when all can.

    check_addresses_free.py ADDRESS...
"""
import errno
import socket
import sys

busy = False
for address in sys.argv[1:]:
    host, _, port = address.rpartition(":")
    try:
        candidates = socket.getaddrinfo(host.strip("[]"), int(port), type=socket.SOCK_STREAM,
                                        flags=socket.AI_PASSIVE)
    except (ValueError, OSError):
        continue  # the server reports addresses it cannot use as it sees them
    error = None
    for family, kind, proto, _, where in candidates:
        with socket.socket(family, kind, proto) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(where)
                error = None
                break
            except OSError as e:
                error = e
    if error is not None:
        busy = True
        print(f"run.sh: cannot listen on {address}: {error.strerror}"
              + (" (in use by another process)" if error.errno == errno.EADDRINUSE else ""), file=sys.stderr)
sys.exit(1 if busy else 0)
