#!/usr/bin/env python3
"""A small HTTPS server for tests that stands in for the remote session checks and proxy targets.

    https_stub.py CERT KEY ROUTES_JSON LOG_FILE PORT_FILE

ROUTES_JSON is read again at every request: {"<path>": {"by": "cookie"|"authorization"|"any",
"answers": {"<cookie name or header value>": {"status": 200, "body": "<text>"}}, "default":
{"status": 200, "body": "..."}, "delay": seconds, "chunked": true}} (chunked, on the route or on
one answer: the body is sent in chunks without a Content-Length). Every request is appended to LOG_FILE as one
JSON line {"method", "path", "headers"}. The chosen port is written to PORT_FILE once serving.
"""
import http.cookies
import http.server
import json
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes: without this, each answer waits for the client's
    # delayed ACK (about 40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(sys.argv[4], "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": {k: v for k, v in self.headers.items()},
                                  "body": body.decode("utf-8", "replace")}) + "\n")
        with open(sys.argv[3]) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0], {})
        if route.get("delay"):
            time.sleep(route["delay"])
        answer = route.get("default", {"status": 404, "body": "not json"})
        by = route.get("by", "any")
        answers = route.get("answers", {})
        if by == "cookie":
            jar = http.cookies.SimpleCookie(self.headers.get("Cookie") or "")
            for name in jar:
                if name in answers:
                    answer = answers[name]
        elif by == "authorization":
            answer = answers.get(self.headers.get("Authorization") or "", answer)
        data = answer.get("body", "").encode()
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        if route.get("chunked") or answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), 1000):
                part = data[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(sys.argv[5] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[5] + ".tmp", sys.argv[5])
    server.serve_forever()


if __name__ == "__main__":
    main()
