#!/usr/bin/env python3
"""A local fake of GoDaddy's certificate REST API.

Settings: "api_key" and "api_secret" (the accepted "sso-key KEY:SECRET", default "gd-key" and
"gd-secret"), "pending_polls" (status "PENDING_ISSUANCE" this many times before "ISSUED").
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fakeca  # noqa: E402


def api(h, method, path, query, body):
    fake = h.fake
    want = "sso-key %s:%s" % (fake.setting("api_key", "gd-key"), fake.setting("api_secret", "gd-secret"))
    if h.headers.get("Authorization") != want:
        return 401, {}, json.dumps({"code": "UNABLE_TO_AUTHENTICATE",
                                    "message": "Unauthorized"}), "application/json"
    parts = path.strip("/").split("/")
    if method == "GET" and parts == ["v1", "domains"]:
        return 200, {}, "[]", "application/json"
    if method == "POST" and parts == ["v1", "certificates"]:
        req = json.loads(body)
        leaf = fake.ca.sign_csr(req["csr"])
        with fake.lock:
            orders = fake.state.setdefault("orders", {})
            cid = "gd-%d" % (len(orders) + 1)
            orders[cid] = {"leaf": leaf, "polls": 0}
        return 202, {}, json.dumps({"certificateId": cid}), "application/json"
    if method == "GET" and len(parts) == 3 and parts[:2] == ["v1", "certificates"]:
        with fake.lock:
            order = fake.state.get("orders", {}).get(parts[2])
            if order is None:
                return 404, {}, json.dumps({"code": "NOT_FOUND"}), "application/json"
            order["polls"] += 1
            pending = order["polls"] <= fake.settings.get("pending_polls", 0)
        status = "PENDING_ISSUANCE" if pending else "ISSUED"
        return 200, {}, json.dumps({"certificateId": parts[2], "status": status}), "application/json"
    if method == "GET" and len(parts) == 4 and parts[:2] == ["v1", "certificates"] \
            and parts[3] == "download":
        with fake.lock:
            order = fake.state.get("orders", {}).get(parts[2])
        if order is None:
            return 404, {}, json.dumps({"code": "NOT_FOUND"}), "application/json"
        return 200, {}, json.dumps({"certificate": order["leaf"].rstrip("\n"),
                                    "certificateChain": [fake.ca.cert_pem.rstrip("\n")]}), \
            "application/json"
    return 404, {}, json.dumps({"code": "NOT_FOUND"}), "application/json"


if __name__ == "__main__":
    fakeca.serve(api, description=__doc__)
