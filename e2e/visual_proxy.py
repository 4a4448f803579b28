# The window test's stand-in address (e2e/window_xvfb.sh): passes every request on to the real
# program at the given port, adds the visual checks to the page, and writes what they post to the
# report file. It refuses the hand-over, so the program opens its own window on this address.
import http.client, http.server, os, sys

upstream, report, here = int(sys.argv[1]), sys.argv[2], os.path.dirname(os.path.abspath(__file__))
ADD = b'<script src="/__visual/audit.js"></script><script src="/__visual/window.js"></script></body>'

class H(http.server.BaseHTTPRequestHandler):
    def send(self, code, body, ctype):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def forward(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else None
        if self.path == "/__visual/report":
            with open(report + ".tmp", "wb") as f:
                f.write(body or b"")
            os.rename(report + ".tmp", report)
            return self.send(200, b"{}", "application/json")
        if self.path.startswith("/__visual/"):
            name = {"/__visual/audit.js": "visual_audit.js", "/__visual/window.js": "visual_window.js"}.get(self.path)
            if not name:
                return self.send(404, b"no", "text/plain")
            with open(os.path.join(here, name), "rb") as f:
                return self.send(200, f.read(), "text/javascript")
        if self.path == "/api/win/show":
            return self.send(404, b"no", "text/plain")
        # The program guards its host and origin: the request goes on as if it were its own.
        head = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "origin", "referer", "connection", "accept-encoding")}
        head["Host"] = "127.0.0.1:%d" % upstream
        if self.headers.get("Origin"):
            head["Origin"] = "http://127.0.0.1:%d" % upstream
        c = http.client.HTTPConnection("127.0.0.1", upstream, timeout=60)
        c.request(self.command, self.path, body=body, headers=head)
        r = c.getresponse()
        data = r.read()
        if self.path in ("/", "/index.html"):
            data = data.replace(b"</body>", ADD, 1)
        self.send_response(r.status)
        for k, v in r.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = forward

    def log_message(self, *a):
        if os.environ.get("VISUAL_LOG"):
            super().log_message(*a)

s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_port, flush=True)
s.serve_forever()
