# Writes rows given as hex-encoded fields (one row per line, fields separated by blanks) as a
# semicolon-separated file with Python's csv module.
import csv
import sys

src, dst, terminator = sys.argv[1], sys.argv[2], sys.argv[3].encode().decode("unicode_escape")
with open(src, encoding="ascii") as f:
    rows = [[bytes.fromhex(h).decode("utf-8") for h in line.split(" ")] for line in f.read().splitlines()]
with open(dst, "w", encoding="utf-8", newline="") as f:
    csv.writer(f, delimiter=";", lineterminator=terminator).writerows(rows)
