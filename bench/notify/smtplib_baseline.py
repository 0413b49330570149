"""Baseline for bench_notify: the same mails sent by Python's smtplib, one connection each
(connect, EHLO, STARTTLS, EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT), to the same server.

Usage: smtplib_baseline.py HOST PORT CA_FILE USER PASSWORD COUNT MESSAGE_FILE
Prints one line: the seconds each mail took, separated by blanks.
"""

import smtplib
import ssl
import sys
import time


def main():
    host, port, ca, user, password, count, message_file = sys.argv[1:8]
    with open(message_file, "rb") as f:
        message = f.read()
    ctx = ssl.create_default_context(cafile=ca)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    times = []
    for _ in range(int(count)):
        start = time.perf_counter()
        with smtplib.SMTP(host, int(port), local_hostname="localhost", timeout=30) as s:
            s.starttls(context=ctx)
            s.login(user, password)
            s.sendmail("tarnwick@example.org", ["ops@example.org"], message)
        times.append(time.perf_counter() - start)
    print(" ".join("%.6f" % t for t in times))


if __name__ == "__main__":
    main()
