#!/usr/bin/env python3
"""Writes a large "read_tab" reply for the large-reply benchmark.

usage: make_reply.py REPLY_FILE RESULT_FILE [MEGABYTES]

REPLY_FILE gets the whole reply line ({"id", "result"} and a line feed) as the gateway sends it;
RESULT_FILE gets the same "result" bytes alone, for jq. The result holds big texts (page text,
HTML, Markdown, with slashes, quotes, line breaks and non-ASCII) and 45,000 small link objects.
"""
import json
import random
import sys

reply_path, result_path = sys.argv[1], sys.argv[2]
megabytes = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
random.seed(42)

words = ["alpha", "beta", "gamma", "注文", "カート", "naïve", "price", "$24.00", "<b>", "a/b", 'say "hi"', "\t"]
links = [
    {
        "href": f"https://shop.example.com/item/{i}?ref=list&page={i % 40}",
        "text": f"{random.choice(words)} {i}",
        "rect": {"x": i % 1280, "y": (i * 37) % 20000, "width": 120.5, "height": 24},
        "visible": i % 3 != 0,
        "score": i / 7,
    }
    for i in range(45000)
]
base = {"tabId": 42, "url": "https://shop.example.com/cart", "title": "Cart - Example Shop", "links": links}
fixed = len(json.dumps(base, ensure_ascii=False, separators=(",", ":")).encode())
remaining = max(0, int(megabytes * 1_000_000) - fixed)


def prose(size, line):
    out, total = [], 0
    while total < size:
        piece = " ".join(random.choice(words) for _ in range(12)) + line
        out.append(piece)
        total += len(piece.encode())
    return "".join(out)


base["html"] = prose(remaining * 45 // 100, "</p>\n<p class=\"x\">")
base["text"] = prose(remaining * 30 // 100, "\n")
base["markdown"] = prose(remaining * 20 // 100, "\n\n- ")

result = json.dumps(base, ensure_ascii=False, separators=(",", ":"))
with open(result_path, "w", encoding="utf-8") as f:
    f.write(result)
with open(reply_path, "w", encoding="utf-8") as f:
    f.write('{"id":"BENCH","result":' + result + "}\n")
