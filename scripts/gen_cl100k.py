#!/usr/bin/env python3
"""Turn the cl100k_base vocabulary of the tiktoken npm package into a C++ source.

Usage: gen_cl100k.py INPUT.json OUTPUT.cpp

The output holds every token's bytes back to back in rank order, the start
of each token in them, a ready-made hash table from bytes to rank and the
special tokens, so loading the vocabulary costs next to nothing. The hash
must equal hash_bytes() in src/ingestion/tokenizer.cpp; a check value lets the
tokenizer notice a difference and build the table itself. The build fails
loudly when the package's data no longer has the shape the tokenizer was
written for.
"""

import base64
import json
import sys

# The pre-split pattern the tokenizer hard-codes (rewritten for PCRE2 there).
EXPECTED_PATTERN = (
    r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
    r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"
)
MAX_TOKEN_BYTES = 255
MASK64 = (1 << 64) - 1
K0 = 0xA0761D6478BD642F
K1 = 0xE7037ED1A0B428DB
K2 = 0x8EBC6AF09C88C6E3
NO_RANK = 0xFFFFFFFF
CHECK_TEXT = b"cl100k_base lookup table check: 0123456789"


def fail(msg):
    sys.stderr.write("gen_cl100k: " + msg + "\n")
    sys.exit(1)


def parse_ranks(text):
    """The ranks field is a run of groups "! FIRST_RANK tok tok ...",
    each token in standard Base64, ranks counting up within a group."""
    fields = text.split()
    ranks = {}
    i = 0
    while i < len(fields):
        if fields[i] != "!" or i + 1 >= len(fields):
            fail("unexpected ranks layout at field %d" % i)
        rank = int(fields[i + 1])
        i += 2
        while i < len(fields) and fields[i] != "!":
            tok = base64.b64decode(fields[i], validate=True)
            if rank in ranks:
                fail("rank %d given twice" % rank)
            ranks[rank] = tok
            rank += 1
            i += 1
    return ranks


def mix(a, b):
    r = a * b
    return (r & MASK64) ^ (r >> 64)


def hash_bytes(p):
    """Same function as hash_bytes() in tokenizer.cpp."""
    n = len(p)
    ld32 = lambda i: int.from_bytes(p[i:i + 4], "little")
    ld64 = lambda i: int.from_bytes(p[i:i + 8], "little")
    seed = K2
    if n <= 16:
        if n >= 4:
            d = (n >> 3) << 2
            a = (ld32(0) << 32) | ld32(d)
            b = (ld32(n - 4) << 32) | ld32(n - 4 - d)
        elif n > 0:
            a = (p[0] << 16) | (p[n >> 1] << 8) | p[n - 1]
            b = 0
        else:
            a = b = 0
    else:
        i, q = n, 0
        while i > 16:
            seed = mix(ld64(q) ^ K1, ld64(q + 8) ^ seed)
            q += 16
            i -= 16
        a = ld64(n - 16)
        b = ld64(n - 8)
    return mix(K1 ^ n, mix(a ^ K1, b ^ seed ^ K0))


def build_table(tokens):
    """Open addressing with linear probing, filled in rank order; each slot
    is (upper 32 bits of the hash, rank), little-endian."""
    cap = 1
    while cap < len(tokens) * 2 + len(tokens) // 2:
        cap <<= 1
    mask = cap - 1
    tags = [0] * cap
    ranks = [NO_RANK] * cap
    for rank, tok in enumerate(tokens):
        h = hash_bytes(tok)
        i = h & mask
        while ranks[i] != NO_RANK:
            i = (i + 1) & mask
        tags[i] = h >> 32
        ranks[i] = rank
    out = bytearray()
    for t, r in zip(tags, ranks):
        out += t.to_bytes(4, "little") + r.to_bytes(4, "little")
    return cap, bytes(out)


def c_bytes(data, width=96):
    """Adjacent string literals; octal escapes for anything not plain."""
    out = []
    line = []
    n = 0
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
            line.append(chr(b))
        else:
            line.append("\\%03o" % b)
        n += 1
        if n == width:
            out.append('"' + "".join(line) + '"')
            line, n = [], 0
    if line or not out:
        out.append('"' + "".join(line) + '"')
    return "\n    ".join(out)


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_cl100k.py INPUT.json OUTPUT.cpp")
    try:
        with open(sys.argv[1], "rb") as f:
            doc = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        fail("missing %s: install the npm packages first (scripts/install-deps.sh runs npm ci)" % sys.argv[1])

    if doc.get("pat_str") != EXPECTED_PATTERN:
        fail("the vocabulary's split pattern changed: %r" % doc.get("pat_str"))

    ranks = parse_ranks(doc["bpe_ranks"])
    count = len(ranks)
    if sorted(ranks) != list(range(count)):
        fail("ranks are not 0..%d without gaps" % (count - 1))
    tokens = [ranks[r] for r in range(count)]
    if len(set(tokens)) != count:
        fail("a token's bytes appear under two ranks")
    if any(len(t) == 0 or len(t) > MAX_TOKEN_BYTES for t in tokens):
        fail("a token is empty or longer than %d bytes" % MAX_TOKEN_BYTES)
    if any(bytes([b]) not in set(tokens) for b in range(256)):
        fail("not every single byte is a token")

    specials = sorted(doc["special_tokens"].items(), key=lambda kv: kv[1])
    for text, sid in specials:
        if sid < count:
            fail("special token %r overlaps the ordinary ranks" % text)

    blob = b"".join(tokens)
    offsets = bytearray()
    off = 0
    for t in tokens:
        offsets += off.to_bytes(4, "little")
        off += len(t)
    offsets += off.to_bytes(4, "little")
    cap, table = build_table(tokens)

    with open(sys.argv[2], "w", encoding="ascii", newline="\n") as out:
        out.write("// Generated by scripts/gen_cl100k.py; do not edit.\n")
        out.write("#include <cstddef>\n#include <cstdint>\n\n")
        out.write("namespace tessaryn::ingestion::cl100k_data {\n\n")
        out.write("extern const std::size_t kTokenCount = %d;\n" % count)
        out.write("extern const std::size_t kTokenBytesSize = %d;\n" % len(blob))
        out.write("extern const char kTokenBytes[] =\n    %s;\n" % c_bytes(blob))
        out.write("// rank -> start in kTokenBytes, one more at the end; 32-bit little-endian\n")
        out.write("alignas(8) extern const char kTokenOffsets[] =\n    %s;\n" % c_bytes(bytes(offsets)))
        out.write("extern const std::size_t kMaxTokenBytes = %d;\n" % max(len(t) for t in tokens))
        out.write("extern const std::size_t kTableSlots = %d;\n" % cap)
        out.write("extern const std::uint64_t kTableCheck = 0x%016xULL;\n" % hash_bytes(CHECK_TEXT))
        out.write("alignas(8) extern const char kTable[] =\n    %s;\n\n" % c_bytes(table))
        out.write("extern const std::size_t kSpecialCount = %d;\n" % len(specials))
        out.write("extern const char* const kSpecialTexts[] = {\n")
        for text, _ in specials:
            out.write("    %s,\n" % c_bytes(text.encode("utf-8")))
        out.write("};\nextern const std::uint32_t kSpecialIds[] = {")
        out.write(", ".join(str(sid) for _, sid in specials))
        out.write("};\n\n}  // namespace tessaryn::ingestion::cl100k_data\n")


if __name__ == "__main__":
    main()
