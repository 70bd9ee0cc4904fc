#!/usr/bin/env python3
"""The test portal: a small HTTP and HTTPS server for the agent's tests.

It serves documents from a fixture folder and answers requests by rules that
the tests write into its control folder, so later exchanges are taught to it
as data, not code. Every request is recorded in the control folder before it
is answered.

Control folder:
  rules.json   a list of rules, read again whenever the file changes. The
               first rule that matches a request answers it:
                 match:  "method" (any when absent), "path" (exact, without
                         the query) or "prefix", "times" (how many requests
                         the rule answers, then it is used up; absent: all)
                 answer: "status" (200), "reason", "body" (text) or
                         "body_file" (a fixture file), "headers" (a list of
                         [name, value] pairs, sent in order), "delay_ms"
                         (before the status line), "content_length" (a
                         number, or false for none: the body then ends when
                         the connection closes; a number that differs from
                         the body's size also closes the connection after it), "drop" ("before_response":
                         close without answering; "mid_body": send the
                         headers and half the body, then close),
                         "echo_body" (answer with the request's body),
                         "drip_ms" (the whole answer, status line and
                         headers included, goes out one byte at a time
                         with this pause before each byte; "drip_from": the
                         bytes sent at once before the drip starts)
               A POST that no rule answers goes to the portal protocol
               (protocol.py: application-set, resource and reconnect
               requests); a request that neither answers is served from the
               fixture folder (GET and POST alike), or answered 404.
  requests/    one folder per request, numbered from 0000 in arrival order,
               holding "method", "target" (path and query), "version",
               "headers" (as received), "body" (the raw bytes), and "xml"
               when the body was a form "xmlDocument=..." (the decoded
               document). Each folder appears whole (written, then renamed).

Started with --root, --control, and --http and/or --https ports (0: a free
one; --cert and --key for https); prints "READY http=<port> https=<port>"
on one line when it listens. Ends on SIGTERM or SIGINT.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import protocol  # the portal protocol, beside this file
except ImportError:
    protocol = None


class Rules:
    """The rules of the control folder and how often each has answered."""

    def __init__(self, control):
        self.path = os.path.join(control, "rules.json")
        self.lock = threading.Lock()
        self.stamp = None
        self.rules = []
        self.used = []

    def _reload(self):
        try:
            st = os.stat(self.path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.stamp:
            return
        self.stamp = stamp
        if stamp is None:
            self.rules = []
        else:
            with open(self.path, "r", encoding="utf-8") as f:
                self.rules = json.load(f)
        self.used = [0] * len(self.rules)

    def take(self, method, path):
        with self.lock:
            self._reload()
            for index, rule in enumerate(self.rules):
                if "method" in rule and rule["method"] != method:
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                if "prefix" in rule and not path.startswith(rule["prefix"]):
                    continue
                times = rule.get("times")
                if times is not None and self.used[index] >= times:
                    continue
                self.used[index] += 1
                return rule
            return None


class Recorder:
    """Writes each request into its own numbered folder."""

    def __init__(self, control):
        self.folder = os.path.join(control, "requests")
        os.makedirs(self.folder, exist_ok=True)
        self.lock = threading.Lock()
        self.count = 0

    def record(self, method, target, version, headers, body):
        with self.lock:
            number = self.count
            self.count += 1
        name = "%04d" % number
        temporary = os.path.join(self.folder, "." + name)
        os.makedirs(temporary)
        files = {
            "method": method.encode("latin-1"),
            "target": target.encode("latin-1"),
            "version": version.encode("latin-1"),
            "headers": headers.encode("latin-1"),
            "body": body,
        }
        if body.startswith(b"xmlDocument="):
            document = urllib.parse.unquote_to_bytes(
                body[len(b"xmlDocument="):].replace(b"+", b" "))
            files["xml"] = document
        for key, data in files.items():
            with open(os.path.join(temporary, key), "wb") as f:
                f.write(data)
        os.rename(temporary, os.path.join(self.folder, name))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Portal/1.0"
    # Headers and body go out as separate writes; without this a kept
    # connection waits for the client's delayed acknowledgement each time.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):
        pass

    def _read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def _handle(self):
        body = self._read_body()
        target = self.path
        path = urllib.parse.urlsplit(target).path
        self.server.recorder.record(self.command, target, self.request_version,
                                    str(self.headers), body)
        rule = self.server.rules.take(self.command, path)
        if rule is None and self.server.protocol is not None and self.command == "POST":
            rule = self.server.protocol.answer_request(body)
        if rule is None:
            rule = self._from_fixtures(path)
        self._answer(rule, body)

    def _from_fixtures(self, path):
        root = os.path.realpath(self.server.root)
        local = os.path.realpath(os.path.join(root, urllib.parse.unquote(path).lstrip("/")))
        if (local == root or local.startswith(root + os.sep)) and os.path.isfile(local):
            with open(local, "rb") as f:
                return {"status": 200, "body_bytes": f.read()}
        return {"status": 404, "body": "not found"}

    def _answer(self, rule, request_body):
        delay = rule.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if rule.get("drop") == "before_response":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "body_bytes" in rule:
            payload = rule["body_bytes"]
        elif rule.get("echo_body"):
            payload = request_body
        elif "body_file" in rule:
            with open(os.path.join(self.server.root, rule["body_file"]), "rb") as f:
                payload = f.read()
        else:
            payload = rule.get("body", "").encode("utf-8")
        status = rule.get("status", 200)
        self.send_response(status, rule.get("reason"))
        for name, value in rule.get("headers", []):
            self.send_header(name, value)
        length = rule.get("content_length", len(payload))
        if length is False:
            self.close_connection = True
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(length))
            if length != len(payload):
                # A body that does not match its length ends the connection.
                self.close_connection = True
        if rule.get("drip_ms"):
            self._drip(payload, rule["drip_ms"] / 1000.0, rule.get("drip_from", 0))
            return
        self.end_headers()
        if self.command == "HEAD":
            return
        if rule.get("drop") == "mid_body":
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(payload)

    def _drip(self, payload, pause, start):
        # A peer that keeps a connection alive without ever finishing it.
        self._headers_buffer.append(b"\r\n")
        answer = b"".join(self._headers_buffer)
        self._headers_buffer = []
        if self.command != "HEAD":
            answer += payload
        self.close_connection = True
        try:
            self.wfile.write(answer[:start])
            self.wfile.flush()
            for byte in answer[start:]:
                time.sleep(pause)
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
        except OSError:
            pass  # the client went away

    do_GET = _handle
    do_POST = _handle
    do_HEAD = _handle
    do_PUT = _handle


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(port, context, args, rules, recorder):
    server = Server(("127.0.0.1", port), Handler)
    server.root = args.root
    server.rules = rules
    server.recorder = recorder
    server.protocol = protocol.Protocol(args.root, args.control) if protocol else None
    if context is not None:
        # The handshake runs on the request's own thread, not in accept.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    thread = threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True)
    thread.start()
    return server


def main():
    parser = argparse.ArgumentParser(description="test portal")
    parser.add_argument("--root", required=True, help="fixture folder")
    parser.add_argument("--control", required=True, help="control folder")
    parser.add_argument("--http", type=int, help="HTTP port (0: free)")
    parser.add_argument("--https", type=int, help="HTTPS port (0: free)")
    parser.add_argument("--cert", help="server certificate (PEM, chain after it)")
    parser.add_argument("--key", help="server key (PEM)")
    args = parser.parse_args()

    rules = Rules(args.control)
    recorder = Recorder(args.control)
    servers = []
    ports = []
    if args.http is not None:
        servers.append(serve(args.http, None, args, rules, recorder))
        ports.append("http=%d" % servers[-1].server_address[1])
    if args.https is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        servers.append(serve(args.https, context, args, rules, recorder))
        ports.append("https=%d" % servers[-1].server_address[1])
    if not servers:
        parser.error("no port")

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("READY " + " ".join(ports), flush=True)
    # A signal may land on a serving thread, which does not wake a main
    # thread blocked for good; so the main thread looks again now and then.
    while not stop.wait(0.1):
        pass
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
