#!/usr/bin/env python3
"""Prints the translator socket (as the simulator names it: a leading '@' for an abstract
name), ws_bind and the metrics bind address of a configuration file, one per line. Fails on a
configuration the server would refuse too; the server then gives the full report.

    config_addresses.py CONFIG
"""
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    server = tomllib.load(f)["server"]
path = server["ipc_socket_path"]
if path.startswith("\0"):
    path = "@" + path[1:]
elif path.startswith("@"):
    path = "./" + path  # a file whose name starts with '@', not an abstract name
print(path, server["ws_bind"], server.get("metrics", {}).get("bind", "127.0.0.1:9002"), sep="\n")
