#!/usr/bin/env python3
"""Writes a large "read_tab" reply for the large-reply benchmark.

usage: make_reply.py SHAPE REPLY_FILE RESULT_FILE [MEGABYTES]

REPLY_FILE gets the whole reply line ({"id", "result"} and a line feed) as the gateway sends it;
RESULT_FILE gets the same "result" bytes alone, for jq. SHAPE is
  page     a page as read_tab returns it: almost all of it long strings (70% HTML, 24% text,
           the rest Markdown), full of quotes, slashes, line breaks and non-ASCII, and 300 links
           (24.5 MB by default);
  objects  45,000 small link objects and long texts (20 MB by default).
"""
import json
import random
import sys

shape, reply_path, result_path = sys.argv[1], sys.argv[2], sys.argv[3]
if shape not in ("page", "objects"):
    sys.exit(f"make_reply.py: unknown shape {shape!r} (page or objects)")
megabytes = float(sys.argv[4]) if len(sys.argv) > 4 else (24.5 if shape == "page" else 20.0)
random.seed(42)

words = ["alpha", "beta", "gamma", "注文", "カート", "naïve", "price", "$24.00", "<b>", "a/b", 'say "hi"', "\t"]
link_count = 300 if shape == "page" else 45000
links = [
    {
        "href": f"https://shop.example.com/item/{i}?ref=list&page={i % 40}",
        "text": f"{random.choice(words)} {i}",
        "rect": {"x": i % 1280, "y": (i * 37) % 20000, "width": 120.5, "height": 24},
        "visible": i % 3 != 0,
        "score": i / 7,
    }
    for i in range(link_count)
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


def page_html(size):
    """Markup as pages have it: attributes in quotes, paths with slashes, one element a line."""
    out, total, n = [], 0, 0
    while total < size:
        n += 1
        text = " ".join(random.choice(words) for _ in range(8))
        piece = (f'<li class="item" data-id="{n}"><a href="/item/{n}?ref=list">{text}</a>'
                 f'<img src="/img/{n % 97}.png" alt=""></li>\n')
        out.append(piece)
        total += len(piece.encode())
    return "".join(out)


if shape == "page":
    # Escaping and the sizes of texts count here, so each text's share is of what remains.
    base["html"] = page_html(remaining * 70 // 100)
    base["text"] = prose(remaining * 24 // 100, "\n")
    base["markdown"] = prose(remaining * 5 // 100, "\n\n- ")
else:
    base["html"] = prose(remaining * 45 // 100, "</p>\n<p class=\"x\">")
    base["text"] = prose(remaining * 30 // 100, "\n")
    base["markdown"] = prose(remaining * 20 // 100, "\n\n- ")

result = json.dumps(base, ensure_ascii=False, separators=(",", ":"))
with open(result_path, "w", encoding="utf-8") as f:
    f.write(result)
with open(reply_path, "w", encoding="utf-8") as f:
    f.write('{"id":"BENCH","result":' + result + "}\n")
