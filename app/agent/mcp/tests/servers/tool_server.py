"""A small MCP server over stdio for the agent tool tests.

  --name N        advertise N as the server name
  --tools J       list the tools of the JSON array J (default: one tool "echo")
  --record F      append the params of every tools/call to F, one JSON line each
  --hang          answer initialize, then never answer tools/list
  --pidfile F     write the process id to F first
"""
import json
import os
import sys

args = sys.argv[1:]


def value(name, default=None):
    return args[args.index(name) + 1] if name in args else default


out = sys.stdout.buffer


def send(message):
    out.write(json.dumps(message).encode() + b"\n")
    out.flush()


if value("--pidfile"):
    with open(value("--pidfile"), "w") as f:
        f.write(str(os.getpid()))

tools = json.loads(value("--tools", '[{"name": "echo"}]'))
for line in sys.stdin.buffer:
    request = json.loads(line)
    method = request.get("method")
    if "id" not in request:
        if method in ("exit", "notifications/exit"):
            break
        continue
    if method == "initialize":
        info = {"version": "1"}
        if value("--name") is not None:
            info["name"] = value("--name")
        send({"jsonrpc": "2.0", "id": request["id"], "result": {"protocolVersion": "2025-06-18", "serverInfo": info}})
    elif method == "tools/list":
        if "--hang" in args:
            continue
        send({"jsonrpc": "2.0", "id": request["id"], "result": {"tools": tools}})
    elif method == "tools/call":
        if value("--record"):
            with open(value("--record"), "a") as f:
                f.write(json.dumps(request["params"]) + "\n")
        text = "called " + request["params"]["name"]
        send({"jsonrpc": "2.0", "id": request["id"], "result": {"content": [{"type": "text", "text": text}]}})
    else:
        send({"jsonrpc": "2.0", "id": request["id"], "result": {}})
