"""A DNS server for one test on 127.0.0.1 (UDP, a free port printed first).

MX example.test      -> 20 mx2.example.test, 10 mx1.example.test (the second
                        name compressed against the question)
MX nomx.example.test -> no records (NOERROR, empty answer)
anything else        -> NXDOMAIN
"""
import socket
import struct
import sys


def name(text):
    return b"".join(bytes([len(p)]) + p.encode() for p in text.split(".")) + b"\0"


def answer(query):
    ident, flags = struct.unpack(">HH", query[:4])
    end = 12
    labels = []
    while query[end] != 0:
        length = query[end]
        labels.append(query[end + 1:end + 1 + length].decode())
        end += 1 + length
    question = query[12:end + 5]
    qname = ".".join(labels).lower()
    records = []
    rcode = 0
    if qname == "example.test":
        records.append(struct.pack(">H", 20) + name("mx2.example.test"))
        records.append(struct.pack(">H", 10) + b"\x03mx1\xc0\x0c")
    elif qname != "nomx.example.test":
        rcode = 3
    header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, len(records), 0, 0)
    body = b""
    for rdata in records:
        body += b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata
    return header + question + body


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)
    while True:
        query, peer = sock.recvfrom(4096)
        sock.sendto(answer(query), peer)


if __name__ == "__main__":
    sys.exit(main())
