#!/usr/bin/env python3
"""Finds out how a lab router maps and filters UDP, with plain sockets.

Usage: nat_probe.py HOST_NS INET_NS WAN_ADDR

From one socket in HOST_NS it sends to 192.0.2.10:7000 and 192.0.2.20:7000
(sockets in INET_NS) and notes the public ports they see; then it sends to
that public port from the exact endpoint, from another port of an address
the host sent to (192.0.2.10:7001) and from an address it never sent to
(192.0.2.30:7000), and notes which arrive. Prints one line:
  mapping=independent|dependent same-port=yes|no exact=yes|no port=yes|no address=yes|no
"""
import ctypes
import os
import socket
import sys

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def enter(ns):
    fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns}")
    finally:
        os.close(fd)


def udp(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((addr, port))
    s.settimeout(1.0)
    return s


def main():
    host_ns, inet_ns, wan = sys.argv[1:4]
    enter(inet_ns)
    s1 = udp("192.0.2.10", 7000)
    s1b = udp("192.0.2.10", 7001)
    s2 = udp("192.0.2.20", 7000)
    s3 = udp("192.0.2.30", 7000)
    enter(host_ns)
    host = udp("0.0.0.0", 0)
    own_port = host.getsockname()[1]
    host.sendto(b"to1", ("192.0.2.10", 7000))
    host.sendto(b"to2", ("192.0.2.20", 7000))
    _, (_, p1) = s1.recvfrom(100)
    _, (_, p2) = s2.recvfrom(100)
    seen = {}
    for name, sock in (("exact", s1), ("port", s1b), ("address", s3)):
        sock.sendto(name.encode(), (wan, p1))
        seen[name] = "no"
    host.settimeout(0.5)
    try:
        while True:
            data, _ = host.recvfrom(100)
            seen[data.decode()] = "yes"
    except socket.timeout:
        pass
    print(f"mapping={'independent' if p1 == p2 else 'dependent'} same-port={'yes' if p1 == own_port else 'no'} "
          f"exact={seen['exact']} port={seen['port']} address={seen['address']}")


if __name__ == "__main__":
    main()
