"""A local HTTPS fake of the two mail APIs and their token services, built on the CA fakes'
shared machinery (tests/fakes/common/fakeca.py: TLS with a test CA, recorded requests, canned
answers, control routes below /_fake/).

Google:    POST /token                               service-account assertion -> access token
           POST /gmail/v1/users/me/messages/send     {"raw": base64url message}
Microsoft: POST /{tenant}/oauth2/v2.0/token          client credentials -> access token
           POST /v1.0/users/{mailbox}/sendMail       the Graph message

The token services check what a real one would: the assertion's RS256 signature against the
service account's public key (setting "google_public_key", a PEM file), its header and claims,
and the client id and secret. The send endpoints check the bearer token and the body's shape.
A refusal answers 400 or 401 with {"error": reason}.

Settings: google_public_key, google_email, google_sender, microsoft_tenant, microsoft_client,
microsoft_secret, microsoft_sender.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fakes",
                                "common"))
import fakeca  # noqa: E402

GOOGLE_TOKEN = "google-access-token"
GRAPH_TOKEN = "graph-access-token"


def b64url_decode(text):
    if "=" in text:
        raise ValueError("padding in base64url text")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def refuse(status, reason):
    return status, {}, json.dumps({"error": reason}), "application/json"


def verify_rs256(public_key_file, signing_input, signature):
    with tempfile.TemporaryDirectory() as d:
        sig = os.path.join(d, "sig")
        with open(sig, "wb") as f:
            f.write(signature)
        proc = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public_key_file,
                               "-signature", sig], input=signing_input, capture_output=True)
        return proc.returncode == 0


def google_token(handler, form):
    s = handler.fake.setting
    if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"]:
        return refuse(400, "unsupported grant_type")
    parts = (form.get("assertion") or [""])[0].split(".")
    if len(parts) != 3:
        return refuse(400, "assertion is not a JWT")
    header = b64url_decode(parts[0])
    if header != b'{"alg":"RS256","typ":"JWT"}':
        return refuse(400, "unexpected JWT header %r" % header)
    if not verify_rs256(s("google_public_key"), (parts[0] + "." + parts[1]).encode(),
                        b64url_decode(parts[2])):
        return refuse(400, "invalid JWT signature")
    raw_claims = b64url_decode(parts[1])
    claims = json.loads(raw_claims)
    if list(claims) != sorted(claims):
        return refuse(400, "claims not in key order")
    own = "https://127.0.0.1:%d/token" % handler.server.server_address[1]
    want = {"aud": own, "iss": s("google_email"), "sub": s("google_sender"),
            "scope": "https://www.googleapis.com/auth/gmail.send"}
    for k, v in want.items():
        if claims.get(k) != v:
            return refuse(400, "claim %s is %r, not %r" % (k, claims.get(k), v))
    if claims.get("exp") != claims.get("iat", 0) + 3600:
        return refuse(400, "exp is not iat + 3600")
    if abs(claims["iat"] - time.time()) > 300:
        return refuse(400, "iat is not now")
    return 200, {}, json.dumps({"access_token": GOOGLE_TOKEN, "expires_in": 3599,
                                "token_type": "Bearer"}), "application/json"


def gmail_send(handler, body):
    if handler.headers.get("Authorization") != "Bearer " + GOOGLE_TOKEN:
        return refuse(401, "invalid bearer token")
    if handler.headers.get("Content-Type") != "application/json":
        return refuse(400, "not JSON")
    doc = json.loads(body)
    if list(doc) != ["raw"]:
        return refuse(400, "body must be {raw}")
    b64url_decode(doc["raw"])
    return 200, {}, json.dumps({"id": "msg-1", "labelIds": ["SENT"]}), "application/json"


def microsoft_token(handler, tenant, form):
    s = handler.fake.setting
    want = {"client_id": [s("microsoft_client")], "client_secret": [s("microsoft_secret")],
            "grant_type": ["client_credentials"],
            "scope": ["https://graph.microsoft.com/.default"]}
    if tenant != s("microsoft_tenant"):
        return refuse(400, "unknown tenant %r" % tenant)
    for k, v in want.items():
        if form.get(k) != v:
            return refuse(401, "%s is wrong" % k)
    return 200, {}, json.dumps({"access_token": GRAPH_TOKEN, "expires_in": 3599,
                                "token_type": "Bearer"}), "application/json"


def graph_send(handler, mailbox, body):
    if handler.headers.get("Authorization") != "Bearer " + GRAPH_TOKEN:
        return refuse(401, "invalid bearer token")
    if mailbox != handler.fake.setting("microsoft_sender"):
        return refuse(404, "mailbox not found")
    doc = json.loads(body)
    msg = doc.get("message", {})
    ok = (list(doc) == ["message", "saveToSentItems"] and doc["saveToSentItems"] is True
          and list(msg) == ["body", "subject", "toRecipients"]
          and msg["body"].get("contentType") == "Text"
          and all(list(r) == ["emailAddress"] and list(r["emailAddress"]) == ["address"]
                  for r in msg["toRecipients"]))
    if not ok:
        return refuse(400, "malformed sendMail body")
    return 202, {}, "", "text/plain"


def api(handler, method, path, query, body):
    if method != "POST":
        return refuse(405, "method not allowed")
    form = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)
    if path == "/token":
        return google_token(handler, form)
    if path == "/gmail/v1/users/me/messages/send":
        return gmail_send(handler, body)
    segments = path.split("/")
    if len(segments) == 5 and segments[2:] == ["oauth2", "v2.0", "token"]:
        return microsoft_token(handler, urllib.parse.unquote(segments[1]), form)
    if len(segments) == 5 and segments[1:3] == ["v1.0", "users"] and segments[4] == "sendMail":
        return graph_send(handler, urllib.parse.unquote(segments[3]), body)
    return refuse(404, "no such endpoint")


if __name__ == "__main__":
    fakeca.serve(api, description="mail API fake")
