#!/usr/bin/env python3
"""A local HTTPS stand-in for Sectigo's certificate-management REST API, for tests only.

It serves, on 127.0.0.1 and a port of its own choosing (printed as "LISTENING <port>" on
standard output once it accepts connections):

  POST   /oauth2/token                 OAuth 2.0 client credentials -> {"access_token", "expires_in"}
  POST   /api/ssl/v1                   enrolment {"csr", "externalRequester"} -> {"certId": N}
  GET    /api/ssl/v1/<id>/status       {"status": "Pending" | "Issued" | ...}
  GET    /api/ssl/v1/<id>              the PEM chain: leaf, then the test CA
  DELETE /api/ssl/v1/<id>              revocation {"message", "reasonCode"} -> 204

CSRs are signed with the test CA given on the command line, through the openssl program.

Tests steer it through two extra routes, reachable without a token:

  POST /_fake/settings   a JSON object merged into the settings below
  GET  /_fake/requests   every request received so far: [{"method", "path", "headers", "body"}]
  POST /_fake/reset      forget requests, tokens and certificates; settings back to defaults

Settings:
  client_id, client_secret   the credentials the token endpoint accepts
  expires_in                 the lifetime granted with a token (null: the member is left out)
  token_status               answer the token endpoint with this status and an error body
  omit_access_token          answer 200 without access_token
  invalidate_tokens          true (an action, not kept): every token handed out so far is
                             refused with 401 from now on
  refuse                     list of operations ("enroll", "status", "download", "revoke") that
                             answer 400 {"code": -1, "description": "refused by test"}
  enroll_status              the status of a successful enrolment answer (200, 201, 202)
  cert_id_as_string          give certId as a JSON string instead of a number
  pending_polls              status answers "Pending" this many times before "Issued";
                             -1: pending for ever
  final_status               the word answered once pending is over (default "Issued")
  download_chain_first       put the CA certificate before the leaf in the download
  enroll_body                answer a successful enrolment with this text instead
  status_http, status_body   answer status queries with this code and, when set, this text
"""

import argparse
import base64
import copy
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_BASE = "/api/ssl/v1"
TOKEN_PATH = "/oauth2/token"
MAX_BODY = 1 << 20

DEFAULTS = {
    "client_id": "tarnwick-client",
    "client_secret": "tarnwick-secret",
    "expires_in": 3600,
    "token_status": 0,
    "omit_access_token": False,
    "refuse": [],
    "enroll_status": 200,
    "cert_id_as_string": False,
    "pending_polls": 0,
    "final_status": "Issued",
    "download_chain_first": False,
    "enroll_body": None,
    "status_http": 200,
    "status_body": None,
}


class State:
    def __init__(self, ca_cert, ca_key):
        self.lock = threading.Lock()
        self.ca_cert = ca_cert
        self.ca_key = ca_key
        with open(ca_cert) as f:
            self.ca_pem = f.read()
        self.reset()

    def reset(self):
        self.settings = copy.deepcopy(DEFAULTS)
        self.requests = []
        self.tokens = set()
        self.certs = {}  # id -> {"pem", "polls", "revoked"}
        self.next_id = 1000


def rebuild_csr_pem(text):
    """The CSR arrives with its line feeds removed; put the PEM lines back."""
    m = re.search(r"-----BEGIN CERTIFICATE REQUEST-----(.*?)-----END CERTIFICATE REQUEST-----",
                  text, re.S)
    if not m:
        return None
    b64 = re.sub(r"\s+", "", m.group(1))
    try:
        base64.b64decode(b64, validate=True)
    except Exception:
        return None
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return ("-----BEGIN CERTIFICATE REQUEST-----\n" + "\n".join(lines) +
            "\n-----END CERTIFICATE REQUEST-----\n")


def sign_csr(state, csr_pem):
    with tempfile.TemporaryDirectory() as d:
        csr_path = os.path.join(d, "req.csr")
        with open(csr_path, "w") as f:
            f.write(csr_pem)
        out = subprocess.run(
            ["openssl", "x509", "-req", "-in", csr_path, "-CA", state.ca_cert, "-CAkey",
             state.ca_key, "-set_serial", str(secrets.randbits(63)), "-days", "90",
             "-copy_extensions", "copy", "-sha256"],
            capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return None, out.stderr.strip()
        return out.stdout, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeSectigo/1.0"

    def log_message(self, fmt, *args):  # quiet
        pass

    # ---- helpers -----------------------------------------------------------------------------
    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            return None
        return self.rfile.read(n).decode("utf-8", "replace") if n else ""

    def answer(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def state(self):
        return self.server.state

    def record(self, body):
        with self.state().lock:
            self.state().requests.append({
                "method": self.command,
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body,
            })

    def authorised(self):
        auth = self.headers.get("Authorization", "")
        st = self.state()
        with st.lock:
            ok = auth.startswith("Bearer ") and auth[7:] in st.tokens
        if not ok:
            self.answer(401, {"code": -16, "description": "Unknown user or token expired"})
        return ok

    def refused(self, op):
        with self.state().lock:
            refuse = op in self.state().settings["refuse"]
        if refuse:
            self.answer(400, "  {\"code\": -1, \"description\": \"refused by test\"}\n")
        return refuse

    # ---- dispatch ----------------------------------------------------------------------------
    def handle_any(self):
        body = self.read_body()
        if body is None:
            self.answer(413, {"description": "body too large"})
            return
        path = self.path.split("?", 1)[0]
        if path.startswith("/_fake/"):
            return self.control(path, body)
        self.record(body)
        if path == TOKEN_PATH and self.command == "POST":
            return self.token(body)
        if path in (API_BASE, API_BASE + "/") and self.command == "POST":
            return self.enroll(body)
        if path.startswith(API_BASE + "/"):
            parts = path[len(API_BASE) + 1:].split("/")
            if len(parts) == 2 and parts[1] == "status" and self.command == "GET":
                return self.status(parts[0])
            if len(parts) == 1 and self.command == "GET":
                return self.download(parts[0])
            if len(parts) == 1 and self.command == "DELETE":
                return self.revoke(parts[0], body)
        self.answer(404, {"description": "no such resource"})

    do_GET = do_POST = do_DELETE = do_PUT = handle_any

    def control(self, path, body):
        st = self.state()
        if path == "/_fake/settings" and self.command == "POST":
            try:
                changes = json.loads(body or "{}")
                assert isinstance(changes, dict)
            except Exception:
                return self.answer(400, {"description": "settings must be a JSON object"})
            with st.lock:
                if changes.pop("invalidate_tokens", False):
                    st.tokens.clear()
                st.settings.update(changes)
                now = copy.deepcopy(st.settings)
            return self.answer(200, now)
        if path == "/_fake/requests" and self.command == "GET":
            with st.lock:
                reqs = list(st.requests)
            return self.answer(200, reqs)
        if path == "/_fake/reset" and self.command == "POST":
            with st.lock:
                st.reset()
            return self.answer(200, {"reset": True})
        self.answer(404, {"description": "no such control"})

    # ---- the API -----------------------------------------------------------------------------
    def token(self, body):
        from urllib.parse import parse_qs
        form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
        st = self.state()
        with st.lock:
            s = copy.deepcopy(st.settings)
        if s["token_status"]:
            return self.answer(s["token_status"], {"error": "server_error"})
        if (form.get("grant_type") != "client_credentials" or
                form.get("client_id") != s["client_id"] or
                form.get("client_secret") != s["client_secret"]):
            return self.answer(401, {"error": "invalid_client"})
        tok = secrets.token_hex(16)
        answer = {"token_type": "Bearer"}
        if not s["omit_access_token"]:
            answer["access_token"] = tok
        if s["expires_in"] is not None:
            answer["expires_in"] = s["expires_in"]
        with st.lock:
            st.tokens.add(tok)
        self.answer(200, answer)

    def enroll(self, body):
        if not self.authorised() or self.refused("enroll"):
            return
        try:
            req = json.loads(body)
        except Exception:
            return self.answer(400, {"code": -2, "description": "invalid JSON"})
        if not isinstance(req, dict) or not req.get("externalRequester"):
            return self.answer(400, {"code": -3, "description": "externalRequester is required"})
        csr = rebuild_csr_pem(req.get("csr") or "")
        if csr is None:
            return self.answer(400, {"code": -4, "description": "invalid CSR"})
        pem, err = sign_csr(self.state(), csr)
        if pem is None:
            return self.answer(400, {"code": -5, "description": "cannot sign CSR: " + err})
        st = self.state()
        with st.lock:
            cid = st.next_id
            st.next_id += 1
            st.certs[str(cid)] = {"pem": pem, "polls": 0, "revoked": False}
            as_string = st.settings["cert_id_as_string"]
            status = st.settings["enroll_status"]
            raw = st.settings["enroll_body"]
        if raw is not None:
            return self.answer(status, raw)
        self.answer(status, {"certId": str(cid) if as_string else cid, "renewId": "r" + str(cid)})

    def status(self, cid):
        if not self.authorised() or self.refused("status"):
            return
        st = self.state()
        with st.lock:
            cert = st.certs.get(cid)
            if cert is None:
                word = None
            elif cert["revoked"]:
                word = "Revoked"
            else:
                cert["polls"] += 1
                pending = st.settings["pending_polls"]
                if pending < 0 or cert["polls"] <= pending:
                    word = "Pending"
                else:
                    word = st.settings["final_status"]
            code = st.settings["status_http"]
            raw = st.settings["status_body"]
        if word is None:
            return self.answer(404, {"code": -6, "description": "unknown certificate"})
        self.answer(code, raw if raw is not None else {"status": word})

    def download(self, cid):
        if not self.authorised() or self.refused("download"):
            return
        st = self.state()
        with st.lock:
            cert = st.certs.get(cid)
            chain_first = st.settings["download_chain_first"]
        if cert is None:
            return self.answer(404, {"code": -6, "description": "unknown certificate"})
        pem = st.ca_pem + cert["pem"] if chain_first else cert["pem"] + st.ca_pem
        self.answer(200, pem, "application/x-pem-file")

    def revoke(self, cid, body):
        if not self.authorised() or self.refused("revoke"):
            return
        st = self.state()
        with st.lock:
            cert = st.certs.get(cid)
            if cert is not None:
                cert["revoked"] = True
        if cert is None:
            return self.answer(404, {"code": -6, "description": "unknown certificate"})
        self.answer(204)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True, help="TLS server certificate (PEM)")
    ap.add_argument("--key", required=True, help="TLS server key (PEM)")
    ap.add_argument("--ca-cert", required=True, help="test CA certificate that signs CSRs")
    ap.add_argument("--ca-key", required=True, help="test CA key")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.ca_cert, args.ca_key)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("LISTENING", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
