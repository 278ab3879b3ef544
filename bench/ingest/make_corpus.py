#!/usr/bin/env python3
"""Writes the ingestion workload into DIR: 500 text and Markdown files and 50
PDFs with a text layer, about 4.2 MB in all, the same bytes on every run.

    make_corpus.py DIR
"""
import os
import random
import sys

WORDS = ("ledger harbour invoice quarter meeting storage engine report summary budget window garden river "
         "signal market letter contract shipment office delivery account balance schedule review").split()


def prose(rng, size):
    out, n = [], 0
    while n < size:
        sentence = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 18))).capitalize() + "."
        out.append(sentence)
        n += len(sentence) + 1
    return " ".join(out)


def pdf(lines_per_page):
    """A PDF of Helvetica text pages, one content stream per page."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for lines in lines_per_page:
        text = "BT /F1 10 Tf 12 TL 50 780 Td " + " ".join(
            "(" + l.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ") '" for l in lines) + " ET"
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text))
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R "
                       "/Resources << /Font << /F1 3 0 R >> >> >>" % len(objects))
        kids.append("%d 0 R" % len(objects))
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join(kids), len(kids))
    body, offsets = "%PDF-1.4\n", []
    for i, o in enumerate(objects, 1):
        offsets.append(len(body))
        body += "%d 0 obj\n%s\nendobj\n" % (i, o)
    xref = len(body)
    body += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += "".join("%010d 00000 n \n" % off for off in offsets)
    body += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return body.encode("latin-1")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    rng = random.Random(30)
    for i in range(500):
        text = prose(rng, rng.randint(3500, 10500))
        if i % 2:
            name = "note-%03d.md" % i
            text = "# Note %d\n\n%s\n\n## Details\n\n%s\n" % (i, text[: len(text) // 2], text[len(text) // 2:])
        else:
            name = "note-%03d.txt" % i
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)
    for i in range(50):
        pages = []
        for _ in range(rng.randint(3, 5)):
            words = prose(rng, 3200).split()
            lines, line = [], []
            for w in words:
                line.append(w)
                if len(" ".join(line)) > 80:
                    lines.append(" ".join(line))
                    line = []
            pages.append(lines[:60])
        with open(os.path.join(root, "report-%02d.pdf" % i), "wb") as f:
            f.write(pdf(pages))


if __name__ == "__main__":
    main()
