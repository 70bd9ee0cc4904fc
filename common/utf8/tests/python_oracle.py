#!/usr/bin/env python3
# Decodes each hex line of the input file as UTF-8 with the replace handler
# and prints the UTF-16 units (little-endian, hex) of the result, one per line.
import sys

with open(sys.argv[1]) as source:
    for line in source:
        data = bytes.fromhex(line.strip())
        text = data.decode("utf-8", errors="replace")
        units = text.encode("utf-16-le")
        print(" ".join("%02x%02x" % (units[i + 1], units[i]) for i in range(0, len(units), 2)))
