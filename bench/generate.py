#!/usr/bin/env python3
"""Makes a benchmark folder of pages with a fixed seed.

  generate.py many DIR [COUNT] [SIZE]   COUNT pages of about SIZE bytes (20000, 4096)
  generate.py one DIR [MIB]             one page of MIB MiB (256), markers every few dozen bytes
  generate.py edge DIR                  a page of 0 bytes next to a page of 1 GiB
"""
import os
import random
import sys

WORDS = ["lorem", "ipsum", "dolor", "sit", "amet", "<b>bold</b>", "<td>cell</td>", "ILBRK",
         "GTSS", "LTSS", "table", "row", "price", "item", "<a href=\"x.htm\">link</a>"]


def body(rng, size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 10))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out)


def page(rng, size):
    head = "<html><head><title>Page %d</title></head>\n<body>\n" % rng.randint(0, 10**6)
    return (head + body(rng, size - len(head) - 16) + "</body></html>\n").encode()


def many(folder, count=20000, size=4096):
    rng = random.Random(20261211)
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        with open(os.path.join(folder, "page%06d.htm" % i), "wb") as f:
            f.write(page(rng, size))


def one(folder, mib=256, name="big.htm"):
    rng = random.Random(20261211)
    os.makedirs(folder, exist_ok=True)
    chunk = body(rng, 1 << 20).encode()[: 1 << 20]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"<html><head><title>Big</title></head>\n")
        for _ in range(mib):
            f.write(chunk)


def edge(folder):
    one(folder, 1024, "huge.htm")
    open(os.path.join(folder, "empty.htm"), "wb").close()


if __name__ == "__main__":
    kind, folder, *rest = sys.argv[1:]
    {"many": many, "one": one, "edge": edge}[kind](folder, *map(int, rest))
