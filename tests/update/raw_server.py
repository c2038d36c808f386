#!/usr/bin/env python3
"""A small HTTP server of the update tests, for answers a good server never
gives. It reads what to do per path from a JSON file, logs each request (its
line and headers) as a JSON line, prints its port and serves until killed.

    raw_server.py RULES.json LOG

A rule: {"kind": K, "status": 200, "body": "...", "reason": "OK"} where K is
normal (Content-Length, then close), chunked, truncated (Content-Length
larger than the body, then close), noheaderend (headers cut off, then close),
noclose (no Content-Length, body, then the connection stays open), hang (no
answer at all), trickle (one byte every 0.2 s), huge (data without end).
A path without a rule gets a 404 error page.
"""
import json
import socket
import sys
import threading
import time


def serve(conn, rules, log, lock):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(4096)
            if not piece:
                return
            data += piece
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        parts = head[0].split(" ")
        path = parts[1] if len(parts) > 1 else ""
        with lock:
            log.write(json.dumps({"request": head[0], "headers": head[1:]}) + "\n")
            log.flush()
        rule = rules.get(path, {"status": 404, "body": "<html><body>404 Not Found</body></html>"})
        kind = rule.get("kind", "normal")
        status = rule.get("status", 200)
        reason = rule.get("reason", "OK" if status == 200 else "Status")
        body = rule.get("body", "").encode("latin-1")
        line = f"HTTP/1.1 {status} {reason}\r\n".encode()
        if kind == "normal":
            extra = "".join(f"{k}: {v}\r\n" for k, v in rule.get("headers", {}).items()).encode()
            conn.sendall(line + b"Content-Length: %d\r\nConnection: close\r\n" % len(body) + extra + b"\r\n" + body)
        elif kind == "chunked":
            conn.sendall(line + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for i in range(0, len(body), 3):
                c = body[i:i + 3]
                conn.sendall(b"%x\r\n" % len(c) + c + b"\r\n")
            conn.sendall(b"0\r\n\r\n")
        elif kind == "truncated":
            conn.sendall(line + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (len(body) + 100) + body)
        elif kind == "noheaderend":
            conn.sendall(line + b"Content-Length: 5\r\nConnection: cl")
        elif kind == "noclose":
            conn.sendall(line + b"\r\n" + body)
            time.sleep(3600)
        elif kind == "hang":
            time.sleep(3600)
        elif kind == "trickle":
            conn.sendall(line + b"Content-Length: 100000\r\n\r\n")
            while True:
                conn.sendall(b"1")
                time.sleep(0.2)
        elif kind == "huge":
            conn.sendall(line + b"Connection: close\r\n\r\n")
            chunk = b"1234567\r\n" * 7282
            while True:
                conn.sendall(chunk)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    with open(sys.argv[1]) as f:
        rules = json.load(f)
    log = open(sys.argv[2], "a")
    lock = threading.Lock()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, rules, log, lock), daemon=True).start()


if __name__ == "__main__":
    main()
