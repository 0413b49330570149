"""A local SMTP server for the mail tests: aiosmtpd with several listeners on loopback.

Listeners (name=port on the command line):
  starttls  plain connection, STARTTLS offered and required, AUTH only after TLS, no SMTPUTF8
  tls       implicit TLS, AUTH offered, SMTPUTF8 offered
  plain     no TLS, AUTH offered in the clear (a local server), SMTPUTF8 offered
  remote    like plain, but bound to 127.0.0.2: a server the client does not count as local
  ipv6      like plain, bound to ::1
  helo      plain, refuses EHLO (knows only HELO, so offers no extension)
  dropquit  plain, takes the mail like "plain" but drops the connection at QUIT without a reply

The one account is user / secret-pw. A wrong password on the "starttls" listener is answered
after an hour (a tarpit), elsewhere at once with 535. A recipient whose local part begins with
"refused" is refused with 550.

Every accepted message and every AUTH attempt is appended as one JSON line to DIR/events.jsonl:
  {"listener", "event": "mail", "mail_from", "mail_options", "rcpt_tos", "data_b64"}
  {"listener", "event": "auth", "login"}
DIR/ready appears once every listener accepts connections.
"""

import argparse
import asyncio
import base64
import json
import os
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

USER = b"user"
PASSWORD = b"secret-pw"


class Recorder:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock:
            with open(self.path, "a") as f:
                f.write(json.dumps(record) + "\n")


class Handler:
    def __init__(self, name, recorder, tarpit=False):
        self.name = name
        self.recorder = recorder
        self.tarpit = tarpit

    async def auth_PLAIN(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        try:
            _, login, password = base64.b64decode(args[1], validate=True).split(b"\x00")
        except Exception:
            return AuthResult(success=False, handled=False)
        self.recorder.write({"listener": self.name, "event": "auth",
                             "login": login.decode(errors="replace")})
        if login == USER and password == PASSWORD:
            return AuthResult(success=True, auth_data=login)
        if self.tarpit:
            await asyncio.sleep(3600)
        return AuthResult(success=False, handled=False)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0]
        if local.startswith("refused"):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.recorder.write({
            "listener": self.name,
            "event": "mail",
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "data_b64": base64.b64encode(envelope.original_content).decode(),
        })
        return "250 2.0.0 Ok: queued"


class NoEHLO(SMTP):
    """An old server that knows only HELO."""

    async def smtp_EHLO(self, hostname):
        await self.push("502 5.5.2 Error: command not recognized")


class NoEHLOController(Controller):
    def factory(self):
        return NoEHLO(self.handler, **self.SMTP_kwargs)


class DropAtQUIT(SMTP):
    """A server that has taken the mail and then closes the connection at QUIT unanswered."""

    async def smtp_QUIT(self, arg):
        self._handler_coroutine.cancel()
        self.transport.abort()


class DropAtQUITController(Controller):
    def factory(self):
        return DropAtQUIT(self.handler, **self.SMTP_kwargs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server key (PEM)")
    parser.add_argument("listeners", nargs="+", help="name=port")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.minimum_version = ssl.TLSVersion.TLSv1_2
    tls.load_cert_chain(args.cert, args.key)
    recorder = Recorder(os.path.join(args.dir, "events.jsonl"))

    controllers = []
    for item in args.listeners:
        name, port = item.split("=", 1)
        port = int(port)
        if name == "starttls":
            c = Controller(Handler(name, recorder, tarpit=True), hostname="127.0.0.1", port=port,
                           tls_context=tls, require_starttls=True, auth_require_tls=True,
                           enable_SMTPUTF8=False)
        elif name == "tls":
            c = Controller(Handler(name, recorder), hostname="127.0.0.1", port=port,
                           ssl_context=tls, auth_require_tls=False)  # the whole session is TLS
        elif name == "plain":
            c = Controller(Handler(name, recorder), hostname="127.0.0.1", port=port,
                           auth_require_tls=False, enable_SMTPUTF8=True)
        elif name == "ipv6":
            c = Controller(Handler(name, recorder), hostname="::1", port=port,
                           auth_require_tls=False)
        elif name == "helo":
            c = NoEHLOController(Handler(name, recorder), hostname="127.0.0.1", port=port)
        elif name == "dropquit":
            c = DropAtQUITController(Handler(name, recorder), hostname="127.0.0.1", port=port,
                                     auth_require_tls=False)
        elif name == "remote":
            c = Controller(Handler(name, recorder), hostname="127.0.0.2", port=port,
                           auth_require_tls=False)
        else:
            sys.exit("unknown listener " + name)
        c.start()
        controllers.append(c)

    ready = os.path.join(args.dir, "ready")
    with open(ready + ".tmp", "w") as f:
        f.write("ok\n")
    os.rename(ready + ".tmp", ready)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
