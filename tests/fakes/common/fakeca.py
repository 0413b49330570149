"""Shared machinery of the local certificate-authority fakes used by the tests.

Each fake is a small HTTPS service on loopback that answers like one commercial CA API, records
every request it received, and signs CSRs with a test CA of its own made with openssl. Besides
the API it serves a few control routes below "/_fake/" (not recorded):

  GET    /_fake/requests   the recorded requests, oldest first, as a JSON list of
                           {"method", "path", "query", "headers" (lower-case names), "body"}
  DELETE /_fake/requests   forgets them
  POST   /_fake/config     merges a JSON object into the fake's settings (download form, ...)
  POST   /_fake/script     queues a canned answer for the next request matching
                           {"method", "path"} (path prefix), with "status", "body" (text),
                           "body_b64" (bytes), "headers" and "delay" (seconds)

Start: fake.py --dir DIR. The fake writes DIR/ca.pem (the test CA, which a client trusts through
SSL_CERT_FILE) and then DIR/port once it listens.
"""

import argparse
import base64
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def run_openssl(*args, stdin=None):
    proc = subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s: %s" % (" ".join(args), proc.stderr.decode(errors="replace")))
    return proc.stdout


class TestCA:
    """A throw-away CA: its key and certificate, and a server certificate for loopback."""

    def __init__(self, directory):
        self.dir = directory
        self.key = os.path.join(directory, "ca.key")
        self.cert = os.path.join(directory, "ca.pem")
        self.serial = 1000
        self.lock = threading.Lock()
        run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2",
                    "-subj", "/CN=Tarnwick Test CA", "-addext", "basicConstraints=critical,CA:true",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(self.cert, "r") as f:
            self.cert_pem = f.read()
        self.server_key = os.path.join(directory, "server.key")
        self.server_cert = os.path.join(directory, "server.pem")
        csr = run_openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", self.server_key, "-subj", "/CN=localhost")
        ext = os.path.join(directory, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                    "extendedKeyUsage=serverAuth\nbasicConstraints=CA:false\n")
        pem = self._sign(csr, ext)
        with open(self.server_cert, "wb") as f:
            f.write(pem)

    def _sign(self, csr_bytes, extfile=None, copy_extensions=False):
        with self.lock:
            self.serial += 1
            serial = self.serial
        args = ["x509", "-req", "-CA", self.cert, "-CAkey", self.key, "-days", "1",
                "-set_serial", str(serial)]
        if extfile:
            args += ["-extfile", extfile]
        if copy_extensions:
            args += ["-copy_extensions", "copy"]
        return run_openssl(*args, stdin=csr_bytes)

    def sign_csr(self, csr_pem):
        """Signs a PEM CSR (text) and returns the leaf certificate as PEM text."""
        if isinstance(csr_pem, str):
            csr_pem = csr_pem.encode()
        # Refuse anything that is not a CSR, as a real CA would.
        run_openssl("req", "-noout", "-verify", stdin=csr_pem)
        return self._sign(csr_pem, copy_extensions=True).decode()


class Fake:
    """State shared by the request handlers: recorded requests, settings, canned answers."""

    def __init__(self, ca, settings):
        self.ca = ca
        self.lock = threading.Lock()
        self.requests = []
        self.settings = dict(settings)
        self.scripts = []
        self.state = {}

    def setting(self, key, default=None):
        with self.lock:
            return self.settings.get(key, default)

    def take_script(self, method, path):
        with self.lock:
            for i, s in enumerate(self.scripts):
                if s.get("method", method) == method and path.startswith(s.get("path", "")):
                    return self.scripts.pop(i)
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None  # set by serve()
    api = None   # callable(handler, method, path, query, body) -> (status, headers, body bytes)

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
        self.send_response(status)
        hdrs = {"Content-Type": content_type}
        hdrs.update(headers or {})
        for k, v in hdrs.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _control(self, method, path, body):
        fake = self.fake
        if path == "/_fake/requests" and method == "GET":
            with fake.lock:
                return self.send(200, json.dumps(fake.requests))
        if path == "/_fake/requests" and method == "DELETE":
            with fake.lock:
                fake.requests.clear()
            return self.send(204)
        if path == "/_fake/config" and method == "POST":
            with fake.lock:
                fake.settings.update(json.loads(body or b"{}"))
            return self.send(204)
        if path == "/_fake/script" and method == "POST":
            with fake.lock:
                fake.scripts.append(json.loads(body))
            return self.send(204)
        return self.send(404, "no such control route", content_type="text/plain")

    def _handle(self):
        method = self.command
        parsed = urllib.parse.urlsplit(self.path)
        path, query = parsed.path, parsed.query
        body = self._body()
        if path.startswith("/_fake/"):
            return self._control(method, path, body)
        with self.fake.lock:
            self.fake.requests.append({
                "method": method,
                "path": self.path.split("?", 1)[0],
                "query": query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
            })
        script = self.fake.take_script(method, path)
        if script is not None:
            if script.get("delay"):
                time.sleep(float(script["delay"]))
            data = script.get("body", "")
            if "body_b64" in script:
                data = base64.b64decode(script["body_b64"])
            return self.send(int(script.get("status", 200)), data, script.get("headers"),
                             script.get("content_type", "application/json"))
        try:
            status, headers, data, ctype = type(self).api(self, method, path, query, body)
        except Exception as exc:  # an unexpected request: answer 500 with the reason
            return self.send(500, json.dumps({"error": str(exc)}))
        return self.send(status, data, headers, ctype)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(api, settings=None, description=""):
    """Runs the fake: `api(handler, method, path, query, body)` answers every API request with
    (status, headers, body, content type)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--set", action="append", default=[],
                        help="key=JSON value merged into the settings")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca = TestCA(args.dir)
    merged = dict(settings or {})
    for item in args.set:
        k, v = item.split("=", 1)
        merged[k] = json.loads(v)
    fake = Fake(ca, merged)

    handler = type("BoundHandler", (Handler,), {"fake": fake, "api": staticmethod(api)})
    httpd = Server(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ca.server_cert, ca.server_key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    port = httpd.server_address[1]
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(args.dir, "port"))
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


def chain_of(fake, leaf):
    """The issued chain: the leaf, then the test CA."""
    if not leaf.endswith("\n"):
        leaf += "\n"
    return leaf + fake.ca.cert_pem


def zip_of(entries):
    """A ZIP archive (bytes) of (name, text) pairs, in order."""
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in entries:
            z.writestr(name, text)
    return buf.getvalue()


def split_pem(text):
    """The PEM blocks of a text, each with its trailing newline."""
    blocks, cur = [], []
    for line in text.splitlines(keepends=True):
        cur.append(line)
        if line.startswith("-----END "):
            blocks.append("".join(cur))
            cur = []
    return blocks


if __name__ == "__main__":
    sys.exit("run one of the API fakes, not this module")
