#!/usr/bin/env python3
"""Real HTTP clients against a running run-time: http.client from distinct
loopback addresses, and raw sockets for what no client library would send.
Usage: http_clients.py PORT PAGE_DIR. Prints one line per failure; exit 1 on any."""
import http.client
import socket
import sys
import time

PORT = int(sys.argv[1])
PAGES = sys.argv[2]
TIMEOUT = 5
failures = []


def check(what, got, wanted):
    if got != wanted:
        shown = repr(got)[:200]
        failures.append(f"{what}: got {shown}, wanted {repr(wanted)[:200]}")


def request(source, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=TIMEOUT,
                                      source_address=(source, 0))
    conn.request(method, path, body=body)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    return reply.status, reply.getheader("Content-Type"), data


def raw(text, source="127.0.0.1"):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT,
                                 source_address=(source, 0))
    s.sendall(text)
    data = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        data += part
    s.close()
    return data


def page(name):
    with open(f"{PAGES}/{name}", "rb") as f:
        return f.read()


password_page = page("password.html")
big = page("big.bin")

# Logins are per address: 127.0.0.2 logs in, 127.0.0.3 does not.
check("not logged in", request("127.0.0.2", "GET", "/index.html")[2], password_page)
check("login", request("127.0.0.2", "GET", "/index.html?password=secret"),
      (200, "text/html", page("index.html")))
check("logged in, no query", request("127.0.0.2", "GET", "/img/logo.gif"),
      (200, "image/gif", page("img/logo.gif")))
check("other address", request("127.0.0.3", "GET", "/index.html")[2], password_page)
check("big file", request("127.0.0.2", "GET", "/big.bin"),
      (200, "application/octet-stream", big))
check("missing", request("127.0.0.2", "GET", "/nothing.html")[0], 404)

# Items: writes, then a read-back by another POST.
check("write", request("127.0.0.2", "POST", "/", "M10=1234;F2=2.5;L3=-7;U5=1")[2], b"")
time.sleep(0.05)  # a few controller passes bring U5's write into its state
check("read back", request("127.0.0.2", "POST", "/any", "M10;F2(%.1f);L3;U5;M10(%04X)")[2],
      b"1234;2.5;-7;1;04D2")
check("not logged in post", request("127.0.0.3", "POST", "/", "M10=1")[2], password_page)
check("unchanged", request("127.0.0.2", "POST", "/", "M10")[2], b"1234")

# What a browser would never send.
not_found = (b"HTTP/1.0 404 Not Found\r\nContent-Length: 54\r\nContent-Type: text/html\r\n\r\n"
             b"<html><head><title>404 Not Found</title></head></html>")
for path in [b"/../outside.txt", b"/..\\outside.txt", b"/img/../../outside.txt",
             b"//" + PAGES.encode() + b"/../outside.txt", b"/C:outside.txt", b"/img"]:
    check(f"traversal {path!r}", raw(b"GET " + path + b" HTTP/1.0\r\n\r\n", "127.0.0.2"), not_found)
check("head", raw(b"HEAD / HTTP/1.0\r\n\r\n", "127.0.0.2"), b"")
check("no empty line", raw(b"POST / HTTP/1.0\r\nM10=5", "127.0.0.2"),
      b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")

# A body sent apart from its head.
s = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT, source_address=("127.0.0.2", 0))
s.sendall(b"POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\n")
time.sleep(0.01)
s.sendall(b"M10")
data = b""
while True:
    part = s.recv(4096)
    if not part:
        break
    data += part
s.close()
check("late body", data.endswith(b"\r\n\r\n1234"), True)

# Four clients that connect and say nothing hold every entry, but once a real
# client waits, one that has been idle for a twentieth of a second gives way.
idle = [socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT,
                                 source_address=(f"127.0.0.{11 + i}", 0)) for i in range(4)]
time.sleep(0.1)
start = time.monotonic()
check("after idle clients", request("127.0.0.2", "GET", "/index.html")[0], 200)
waited = time.monotonic() - start
check("served within 100 ms", waited < 0.1, True)
for s in idle:
    s.close()
time.sleep(0.05)


def closed(s):
    s.settimeout(0.2)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionError:
        return True


# One address may hold all four entries while nobody else wants one; beyond
# its two, an idle one gives way at once to another address.
held = [socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT,
                                 source_address=("127.0.0.20", 0)) for _ in range(4)]
time.sleep(0.02)
start = time.monotonic()
check("another address beside four idle ones", request("127.0.0.2", "GET", "/index.html")[0], 200)
waited = time.monotonic() - start
check("served within 100 ms beside them", waited < 0.1, True)
check("one beyond the share gave way", sum(closed(s) for s in held), 1)
for s in held:
    s.close()

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
