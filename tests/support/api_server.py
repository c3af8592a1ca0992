#!/usr/bin/env python3
"""A scriptable HTTP/HTTPS server on loopback for the target API tests.

It reads its answers from <dir>/routes.json on every request (an object
from path, without the query, to an answer) and appends every request it
gets to <dir>/requests.jsonl before answering, so a test can inspect the
request line and the headers exactly as they came in. It binds an ephemeral
port and reports it on standard error as "listening on <port>".

An answer is an object with these optional members:
  status   HTTP status (200)
  headers  list of [name, value] pairs
  body     text of the body ("")
  body_hex the body's bytes in hex (instead of body)
  pad_to   pad the body with spaces up to this many bytes
  hang     accept and read the request, then never answer
  cut_after  close the connection after this many bytes of the announced
             body
Unknown paths get 404.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading

FOREVER = threading.Event()


def load_routes(directory):
    try:
        with open(os.path.join(directory, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        directory = self.server.control_dir
        record = {
            "request_line": self.requestline,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.raw_items()],
        }
        with self.server.record_lock:
            with open(os.path.join(directory, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")

        route = load_routes(directory).get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404}
        if route.get("hang"):
            FOREVER.wait()
            return
        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode("utf-8")
        pad_to = route.get("pad_to", 0)
        status = route.get("status", 200)
        self.send_response(status)
        for name, value in route.get("headers", []):
            self.send_header(name, value)
        length = max(len(body), pad_to)
        if status not in (204, 304):
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        if status in (204, 304):
            return
        cut_after = route.get("cut_after", 0)
        if cut_after:
            self.wfile.write((body + b" " * max(0, length - len(body)))[:cut_after])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)
        remaining = length - len(body)
        chunk = b" " * 65536
        while remaining > 0:
            n = min(remaining, len(chunk))
            self.wfile.write(chunk[:n])
            remaining -= n

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that give up (timeouts, refused certificates) are expected


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    server = Server((args.bind, 0), Handler)
    server.control_dir = args.dir
    server.record_lock = threading.Lock()
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake runs in the handler thread, so a client that stalls
        # in it holds up nobody else.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    sys.stderr.write("listening on %d\n" % server.server_address[1])
    sys.stderr.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
