#!/usr/bin/env python3
"""A scripted HTTPS service for tests: answers each path (without its query)
from a JSON table that the test rewrites at will, and logs every request.

  tls_fake.py CERT KEY HOST ROUTES LOG PORTFILE

ROUTES holds {"<path>": [status, body], "*": [status, body]}; a path missing
from the table answers 404. A third member "base64" gives a body of any bytes,
written in base64. LOG gets one JSON line per request: the path with
its query, as sent, and the request's headers. The chosen port is written to
PORTFILE once the service listens."""

import base64
import http.server
import json
import os
import ssl
import sys
import threading

cert, key, host, routes_path, log_path, port_path = sys.argv[1:7]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with lock:
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
            try:
                with open(routes_path, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
        answer = routes.get(self.path.split("?", 1)[0], routes.get("*", [404, "not found"]))
        if len(answer) > 2 and answer[2] == "base64":
            body = base64.b64decode(answer[1])
        else:
            body = answer[1].encode("utf-8")
        self.send_response(answer[0])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer((host, 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_path + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever()
