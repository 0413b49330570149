#!/usr/bin/env python3
"""A local fake of an operator-described certificate REST service, as the generic REST connector
is configured against it in the tests:

  POST /api/orders                      -> {"data": {"order": {"id": <id>}}}
  GET  /api/orders/{id}                 -> {"result": {"state": "pending" | "issued"}}
  GET  /api/orders/{id}/certificate     -> {"certificate": {"pem": "<chain>"}}
  GET  /api/orders/{id}/certificate.pem -> the chain as text
  GET  /api/health                      -> 200

Settings: "auth_header" and "auth_value" (default "X-Api-Token" and "generic-token"; a wrong
value is answered 401), "big_ids" (ids are integers of 23 digits, written as JSON numbers,
default true), "pending_polls".
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import fakeca  # noqa: E402


def api(h, method, path, query, body):
    fake = h.fake
    if h.headers.get(fake.setting("auth_header", "X-Api-Token")) != fake.setting("auth_value", "generic-token"):
        return 401, {}, json.dumps({"error": "unauthorized"}), "application/json"
    parts = path.strip("/").split("/")
    if method == "GET" and parts == ["api", "health"]:
        return 200, {}, json.dumps({"ok": True}), "application/json"
    if method == "POST" and parts == ["api", "orders"]:
        req = json.loads(body)
        leaf = fake.ca.sign_csr(req["csr"])
        with fake.lock:
            orders = fake.state.setdefault("orders", {})
            n = len(orders) + 1
            big = fake.settings.get("big_ids", True)
            oid = 12345678901234567890123 + n if big else "ord-%d" % n
            orders[str(oid)] = {"leaf": leaf, "polls": 0, "request": req}
        # json.dumps writes Python integers with every digit.
        return 201, {}, json.dumps({"data": {"order": {"id": oid}}}), "application/json"
    if method == "GET" and len(parts) >= 3 and parts[:2] == ["api", "orders"]:
        with fake.lock:
            order = fake.state.get("orders", {}).get(parts[2])
            if order is None:
                return 404, {}, json.dumps({"error": "no such order"}), "application/json"
            if len(parts) == 3:
                order["polls"] += 1
                pending = order["polls"] <= fake.settings.get("pending_polls", 0)
                return 200, {}, json.dumps({"result": {"state": "pending" if pending else "issued"}}), \
                    "application/json"
        chain = fakeca.chain_of(fake, order["leaf"])
        if len(parts) == 4 and parts[3] == "certificate":
            return 200, {}, json.dumps({"certificate": {"pem": chain}}), "application/json"
        if len(parts) == 4 and parts[3] == "certificate.pem":
            return 200, {}, chain, "application/x-pem-file"
    return 404, {}, json.dumps({"error": "not found"}), "application/json"


if __name__ == "__main__":
    fakeca.serve(api, description=__doc__)
