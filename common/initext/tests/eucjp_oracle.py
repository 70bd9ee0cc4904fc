#!/usr/bin/env python3
"""Checks EUC-JP to Shift-JIS over every defined two-byte cell against
Python's codecs: for each EUC-JP pair that Python decodes to one character
which Shift-JIS can encode, the converter's bytes must equal Python's."""
import subprocess
import sys

listing = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
checked = 0
failures = []
for line in listing.splitlines():
    euc_hex, sjis_hex = line.split(" ")
    euc = bytes.fromhex(euc_hex)
    try:
        char = euc.decode("euc_jp")
        expected = char.encode("shift_jis")
    except UnicodeError:
        continue
    if len(char) != 1:
        continue
    checked += 1
    if bytes.fromhex(sjis_hex) != expected:
        failures.append(f"{euc_hex} ({char!r}): got {sjis_hex}, Python {expected.hex().upper()}")

for failure in failures[:20]:
    print(failure)
print(f"{checked} cells checked, {len(failures)} differ")
if checked < 6800 or failures:
    sys.exit(1)
