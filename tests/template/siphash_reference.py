#!/usr/bin/env python3
"""Independent SipHash reference used to produce the vectors in siphash_test.cpp.

Written from the algorithm's description (Aumasson & Bernstein), parameterised by
the number of compression rounds c and finalisation rounds d. Checked against the
published SipHash-2-4 vectors (key 00..0f, message 00..n-1) before being trusted
for c=1, d=3.

    python3 siphash_reference.py
"""

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v0, v1, v2, v3):
    v0 = (v0 + v1) & MASK
    v1 = rotl(v1, 13)
    v1 ^= v0
    v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK
    v3 = rotl(v3, 16)
    v3 ^= v2
    v0 = (v0 + v3) & MASK
    v3 = rotl(v3, 21)
    v3 ^= v0
    v2 = (v2 + v1) & MASK
    v1 = rotl(v1, 17)
    v1 ^= v2
    v2 = rotl(v2, 32)
    return v0, v1, v2, v3


def siphash(c, d, key, msg):
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:16], "little")
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573
    n = len(msg)
    end = n - n % 8
    for i in range(0, end, 8):
        m = int.from_bytes(msg[i : i + 8], "little")
        v3 ^= m
        for _ in range(c):
            v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
        v0 ^= m
    b = ((n & 0xFF) << 56) | int.from_bytes(msg[end:], "little")
    v3 ^= b
    for _ in range(c):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(d):
        v0, v1, v2, v3 = sipround(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


if __name__ == "__main__":
    key = bytes(range(16))
    # First and last of the 64 published SipHash-2-4 vectors (output bytes as a
    # little-endian integer).
    assert siphash(2, 4, key, b"") == 0x726FDB47DD0E0E31
    assert siphash(2, 4, key, bytes(range(63))) == 0x958A324CEB064572
    for n in (0, 1, 7, 8, 9, 15, 16, 63):
        print(f"2-4 key 00..0f len {n:2}: {siphash(2, 4, key, bytes(range(n))):016x}")
    for n in (0, 1, 7, 8, 9, 15, 16, 63):
        print(f"1-3 key 00..0f len {n:2}: {siphash(1, 3, key, bytes(range(n))):016x}")
    zero = bytes(16)
    for msg in (b"", b"a", b"abcdefgh", b"hello, world", b"id: x\nblocks: []\n\xff"):
        print(f"1-3 key 0 {msg!r}: {siphash(1, 3, zero, msg):016x}")
