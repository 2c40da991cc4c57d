"""A scriptable MCP server over stdio for the client's tests.

Flags (all optional):
  --notify N        send N log notifications before each response
  --text-id         answer with the request id as text
  --huge-line N     answer tools/list with one line of N bytes
  --stderr N        write N bytes to standard error before answering tools/list
  --stderr-text T   write T to standard error, then close stdout at tools/list
  --close-stdout    close standard output when tools/list arrives
  --silent          read everything, answer nothing
  --ignore-shutdown never exit: ignore "shutdown", "exit" and the end of input
  --no-newline      answer tools/list without a final newline, then exit
  --no-server-info  answer initialize without serverInfo
  --tools N         list N tools (default 2)
  --call-result J   answer tools/call with this JSON result
  --exit-after-answer  exit right after answering tools/list or tools/call
"""
import json
import os
import signal
import sys
import time

args = sys.argv[1:]


def flag(name):
    return name in args


def value(name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


out = sys.stdout.buffer


def send(message, newline=True):
    out.write(json.dumps(message).encode() + (b"\n" if newline else b""))
    out.flush()


def answer(request, result):
    for i in range(int(value("--notify", "0"))):
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": i}})
    rid = str(request["id"]) if flag("--text-id") else request["id"]
    send({"jsonrpc": "2.0", "id": rid, "result": result})


def tools(count):
    listed = []
    for i in range(count):
        tool = {"name": "tool%d" % i, "description": "Tool %d" % i}
        if i % 2 == 0:
            tool["inputSchema"] = {"type": "object", "properties": {"message": {"type": "string"}}}
        listed.append(tool)
    return listed


if flag("--ignore-shutdown"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

for line in sys.stdin.buffer:
    request = json.loads(line)
    method = request.get("method")
    if flag("--silent") or "id" not in request and method != "notifications/exit":
        continue
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}}}
        if not flag("--no-server-info"):
            result["serverInfo"] = {"name": "fake-server", "version": "1.2.3"}
        answer(request, result)
    elif method == "tools/list":
        if value("--stderr"):
            sys.stderr.buffer.write(b"e" * int(value("--stderr")))
            sys.stderr.flush()
        if value("--stderr-text"):
            sys.stderr.write(value("--stderr-text"))
            sys.stderr.flush()
            os.close(1)
            time.sleep(30)
        if flag("--close-stdout"):
            os.close(1)
            time.sleep(30)
        if value("--huge-line"):
            out.write(b"x" * int(value("--huge-line")) + b"\n")
            out.flush()
            time.sleep(30)
        if flag("--no-newline"):
            send({"jsonrpc": "2.0", "id": request["id"], "result": {"tools": tools(1)}}, newline=False)
            sys.exit(0)
        answer(request, {"tools": tools(int(value("--tools", "2")))})
        if flag("--exit-after-answer"):
            sys.exit(0)
    elif method == "tools/call":
        if value("--call-result"):
            answer(request, json.loads(value("--call-result")))
        elif request["params"]["name"] == "env":
            answer(request, {"content": [{"type": "text", "text": json.dumps(dict(os.environ))}]})
        else:
            text = request["params"]["arguments"].get("message", "")
            answer(request, {"content": [{"type": "text", "text": "echo: " + text}]})
        if flag("--exit-after-answer"):
            sys.exit(0)
    elif method == "shutdown":
        if not flag("--ignore-shutdown"):
            answer(request, {})
    elif method == "notifications/exit":
        if not flag("--ignore-shutdown"):
            sys.exit(0)

if flag("--ignore-shutdown"):
    while True:
        time.sleep(1)
