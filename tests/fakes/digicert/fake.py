#!/usr/bin/env python3
"""A local fake of DigiCert's CertCentral REST API (below "/services/v2").

Settings (POST /_fake/config or --set): "api_key" (the accepted X-DC-DEVKEY, default
"test-key"), "pending_polls" (status answers "pending" this many times before "issued", default
0), "download_form" ("pem", "json_string", "json_list" or "zip"), "with_certificate_id" (whether
the order answer names a certificate id, default true).
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fakeca  # noqa: E402

PREFIX = "/services/v2"


def api(h, method, path, query, body):
    fake = h.fake
    if h.headers.get("X-DC-DEVKEY") != fake.setting("api_key", "test-key"):
        return 401, {}, json.dumps({"errors": [{"code": "access_denied",
                                                "message": "invalid API key"}]}), "application/json"
    if not path.startswith(PREFIX + "/"):
        return 404, {}, "{}", "application/json"
    parts = path[len(PREFIX) + 1:].split("/")

    if method == "GET" and parts == ["account"]:
        return 200, {}, json.dumps({"id": 1, "make_renewal_calls": False}), "application/json"

    if method == "POST" and parts[:2] == ["order", "certificate"] and len(parts) == 3:
        req = json.loads(body)
        leaf = fake.ca.sign_csr(req["certificate"]["csr"])
        with fake.lock:
            order_id = 9001 + len(fake.state.setdefault("orders", {}))
            cert_id = 42 + len(fake.state["orders"])
            fake.state["orders"][str(order_id)] = {"leaf": leaf, "polls": 0, "cert_id": cert_id,
                                                   "product": parts[2]}
        answer = {"id": order_id, "requests": [{"id": 7}]}
        if fake.setting("with_certificate_id", True):
            answer["certificate_id"] = cert_id
        return 201, {}, json.dumps(answer), "application/json"

    if method == "GET" and parts[:2] == ["order", "certificate"] and len(parts) == 3:
        with fake.lock:
            order = fake.state.get("orders", {}).get(parts[2])
            if order is None:
                return 404, {}, json.dumps({"errors": [{"code": "not_found"}]}), "application/json"
            order["polls"] += 1
            pending = order["polls"] <= fake.settings.get("pending_polls", 0)
        status = "pending" if pending else "issued"
        return 200, {}, json.dumps({"id": int(parts[2]), "status": status}), "application/json"

    if method == "GET" and parts[:3] == ["certificate", "download", "order"] and len(parts) == 5 \
            and parts[4] == "pem_all":
        with fake.lock:
            order = fake.state.get("orders", {}).get(parts[3])
        if order is None:
            return 404, {}, json.dumps({"errors": [{"code": "not_found"}]}), "application/json"
        chain = fakeca.chain_of(fake, order["leaf"])
        form = fake.setting("download_form", "pem")
        if form == "json_string":
            return 200, {}, json.dumps(chain), "application/json"
        if form == "json_list":
            blocks = fakeca.split_pem(chain)
            return 200, {}, json.dumps([{"pem": b.rstrip("\n")} for b in blocks]), "application/json"
        if form == "zip":
            blocks = fakeca.split_pem(chain)
            entries = [("DigiCertCA.crt", blocks[1]), ("star_example_com.crt", blocks[0]),
                       ("README.txt", "Thank you for your order")]
            # Leaf first: DigiCert's ZIP lists the server certificate first.
            entries = [entries[1], entries[0], entries[2]]
            return 200, {}, fakeca.zip_of(entries), "application/zip"
        return 200, {}, chain, "application/x-pem-file"

    if method == "PUT" and parts[0] == "certificate" and len(parts) == 3 and parts[2] == "revoke":
        json.loads(body)
        with fake.lock:
            fake.state.setdefault("revoked", []).append(parts[1])
        return 204, {}, b"", "application/json"

    return 404, {}, json.dumps({"errors": [{"code": "not_found"}]}), "application/json"


if __name__ == "__main__":
    fakeca.serve(api, description=__doc__)
