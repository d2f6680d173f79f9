#!/usr/bin/env python3
"""Exits 0 when something accepts connections on the translator socket, 1 otherwise.

    translator_listening.py SOCKET     (a leading '@' names an abstract socket)
"""
import socket
import sys

path = sys.argv[1]
path = "\0" + path[1:] if path.startswith("@") else path
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    try:
        s.connect(path)
    except OSError:
        sys.exit(1)
