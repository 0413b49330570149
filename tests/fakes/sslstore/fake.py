#!/usr/bin/env python3
"""A local fake of The SSL Store's partner REST API (below "/rest").

Every answer but the root's carries "AuthResponse"; wrong partner credentials are refused with
HTTP 200 and isError true, as the real API does. Settings: "partner_code" and "auth_token"
(default "partner-1" and "token-1"), "pending_polls" (MajorStatus "Pending" this many times
before "Active").
"""

import base64
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fakeca  # noqa: E402


def ok(extra):
    answer = {"AuthResponse": {"isError": False, "Message": None, "Timestamp": "now"}}
    answer.update(extra)
    return 200, {}, json.dumps(answer), "application/json"


def refused(*messages):
    return 200, {}, json.dumps({"AuthResponse": {"isError": True, "Message": list(messages)}}), \
        "application/json"


def api(h, method, path, query, body):
    fake = h.fake
    if method == "GET" and path == "/rest/":
        return 200, {}, "The SSL Store REST API", "text/plain"
    if method != "POST":
        return 404, {}, "not found", "text/plain"
    req = json.loads(body)
    auth = req.get("AuthRequest") or {}
    if auth.get("PartnerCode") != fake.setting("partner_code", "partner-1") or \
            auth.get("AuthToken") != fake.setting("auth_token", "token-1"):
        return refused("Invalid partner code or token.", "Authentication failed.")
    if path == "/rest/order/neworder":
        csr = base64.b64decode(urllib.parse.unquote(req["CSR"])).decode()
        leaf = fake.ca.sign_csr(csr)
        with fake.lock:
            orders = fake.state.setdefault("orders", {})
            oid = str(770000 + len(orders) + 1)
            orders[oid] = {"leaf": leaf, "polls": 0}
        return ok({"TheSSLStoreOrderID": oid, "CustomOrderID": "", "isRefundApproved": False})
    oid = req.get("TheSSLStoreOrderID", "")
    with fake.lock:
        order = fake.state.get("orders", {}).get(oid)
    if order is None:
        return refused("Order not found.")
    if path == "/rest/order/status":
        with fake.lock:
            order["polls"] += 1
            pending = order["polls"] <= fake.settings.get("pending_polls", 0)
        return ok({"OrderStatus": {"MajorStatus": "Pending" if pending else "Active",
                                   "MinorStatus": ""}})
    if path == "/rest/order/downloadaszip":
        archive = fakeca.zip_of([
            ("ServerCertificate.crt", order["leaf"]),
            ("CACertificate-1.cer", fake.ca.cert_pem),
            ("PKCS7.p7b", "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----\n"),
            ("readme.txt", "-----BEGIN CERTIFICATE-----\nnot for us\n-----END CERTIFICATE-----\n"),
        ])
        return ok({"Zip": base64.b64encode(archive).decode()})
    return 404, {}, "not found", "text/plain"


if __name__ == "__main__":
    fakeca.serve(api, description=__doc__)
