#!/usr/bin/python3
# Reference of the iterated password derivation over GOST R 34.11-2012 256-bit: every hash is one
# `openssl dgst -engine gost -md_gost12_256` call. Arguments: salt hex, unit bytes hex, rounds.
import subprocess
import sys

def h(data):
    out = subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary"],
                         input=data, capture_output=True, check=True).stdout
    return out

salt = bytes.fromhex(sys.argv[1])
units = bytes.fromhex(sys.argv[2])
rounds = int(sys.argv[3])
c = b"QARVOL513.482907136.MTPKZSXAB.RJ"
h0 = h(salt + units)
for _ in range(rounds):
    b = c + bytes(32)
    c = h(bytes(x ^ 0x36 for x in b) + h0 + bytes(x ^ 0x5C for x in b) + h0)
t = h(bytes(x ^ 0x36 for x in c) + salt + bytes(x ^ 0x5C for x in c) + units)
print(h(t).hex())
