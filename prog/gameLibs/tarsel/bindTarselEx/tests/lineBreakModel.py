#!/usr/bin/env python3
"""A model of the Chinese and Japanese line-break marking, written from the rules, for valid UTF-8 text.

usage: lineBreakModel.py SEED COUNT
Prints three lines of hex: a random mixed text of COUNT code points, its Chinese marking, its Japanese marking (TAB
as the separator).
"""
import random
import sys

TAB, ZWSP = 0x09, 0x200B

def cps(text):
    """The code points of a list written as "U+0029 U+FF5D U+31F0-U+31FF ..."."""
    out = set()
    for item in text.split():
        lo, _, hi = item.partition("-")
        out |= set(range(int(lo[2:], 16), int((hi or lo)[2:], 16) + 1))
    return out


CN_NO_BREAK_AFTER = cps("""
    U+000D U+000A U+0009 U+0020 U+0024 U+0028 U+002A U+002C U+00A3 U+00A5 U+00B7 U+2018 U+201C U+3008 U+300A
    U+300C U+300E U+3010 U+3014 U+3016 U+301D U+FE57 U+FE59 U+FE5B U+FF04 U+FF08 U+FF0E U+FF3B U+FF5B U+FFE1
    U+FFE5""")
CN_NO_BREAK_BEFORE = cps("""
    U+000D U+000A U+0009 U+0020 U+0021 U+0025 U+0029 U+002C U+002E U+003A U+003B U+003E U+003F U+005D U+007D
    U+00A2 U+00A8 U+00B0 U+00B7 U+02C7 U+02C9 U+2015 U+2016 U+2019 U+201D U+201E U+201F U+2020 U+2021 U+203A
    U+2103 U+2236 U+3001 U+3002 U+3003 U+3006 U+3008 U+300A U+300C U+300E U+3015 U+3017 U+301E U+FE35 U+FE39
    U+FE3D U+FE3F U+FE43 U+FE58 U+FE5A U+FE5C U+FF01 U+FF02 U+FF05 U+FF07 U+FF09 U+FF0C U+FF0E U+FF1A U+FF1B
    U+FF1F U+FF3D U+FF40 U+FF5C U+FF5D U+FF5E""")
JP_NOT_AT_START = cps("""
    U+0029 U+005D U+FF5D U+3015 U+3009 U+300B U+300D U+300F U+3011 U+3019 U+3017 U+301F U+2019 U+201D U+FF60
    U+00BB U+30FD U+30FE U+30FC U+30A1 U+30A3 U+30A5 U+30A7 U+30A9 U+30C3 U+30E3 U+30E5 U+30E7 U+30EE U+30F5
    U+30F6 U+3041 U+3043 U+3045 U+3047 U+3049 U+3063 U+3083 U+3085 U+3087 U+308E U+3095 U+3096 U+31F0-U+31FF
    U+3005 U+303B U+2010 U+30A0 U+2013 U+301C U+003F U+0021 U+203C U+2047 U+2048 U+2049 U+30FB U+3001 U+003A
    U+003B U+002C U+3002 U+002E""")
JP_OPENING = cps("""
    U+0028 U+005B U+00AB U+2018 U+201C U+FF5B U+FF5F U+3008 U+300A U+300C U+300E U+3010 U+3014 U+3016 U+3018
    U+301D""")
JP_BREAK_AFTER = cps("""
    U+3000 U+3001 U+3002 U+3009 U+300B U+300D U+300F U+3011 U+3015 U+3017 U+3019 U+301B U+FF01 U+FF09 U+FF1A""")

assert (len(CN_NO_BREAK_AFTER), len(CN_NO_BREAK_BEFORE), len(JP_NOT_AT_START)) == (31, 66, 78)


def kind(c):
    if 0x30 <= c <= 0x39 or 0xFF10 <= c <= 0xFF19:
        return "digit"
    if 0x41 <= c <= 0x5A or 0x61 <= c <= 0x7A or 0xFF21 <= c <= 0xFF3A or 0xFF41 <= c <= 0xFF5A:
        return "latin"
    if 0x3040 <= c <= 0x309F:
        return "hiragana"
    if 0x30A0 <= c <= 0x30FF:
        return "katakana"
    if 0x4E00 <= c <= 0x9FAF:
        return "ideograph"
    return "other"


def cn_break(a, b):
    if a in (TAB, ZWSP) or b in (TAB, ZWSP) or (a | b) <= 0xFF:
        return False
    return a not in CN_NO_BREAK_AFTER and b not in CN_NO_BREAK_BEFORE


def jp_break(a, b):
    if b in (TAB, ZWSP) or a in JP_OPENING or b in JP_NOT_AT_START:
        return False
    if a in JP_BREAK_AFTER:
        return True
    ka, kb = kind(a), kind(b)
    after = {
        "digit": {"hiragana", "katakana"},
        "latin": {"katakana", "ideograph"},
        "hiragana": {"ideograph", "katakana", "latin", "digit"},
        "katakana": {"ideograph", "latin", "digit"},
        "ideograph": {"katakana", "latin", "digit"},
    }
    return kb in after.get(ka, set())


def marked(text, rule):
    cps = list(map(ord, text))
    if len(cps) < 2:
        return text
    out = []
    prev = cps[0]
    for nxt in cps[1:]:
        if prev in (TAB, ZWSP) and nxt in (TAB, ZWSP):
            continue
        out.append(chr(prev))
        if rule(prev, nxt):
            out.append("\t")
        prev = nxt
    out.append(chr(prev))
    return "".join(out)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    pool = (sorted(CN_NO_BREAK_AFTER | CN_NO_BREAK_BEFORE | JP_NOT_AT_START | JP_OPENING | JP_BREAK_AFTER) +
            [TAB, ZWSP] + list(range(0x30, 0x3A)) + list(range(0x41, 0x5B)) + list(range(0x61, 0x7B)) +
            [0xFF10, 0xFF19, 0xFF21, 0xFF41, 0xFF5A, 0x3040, 0x3042, 0x309F, 0x30A0, 0x30A2, 0x30FF, 0x4E00, 0x4E2D,
             0x6587, 0x9FAF, 0x9FB0, 0x4DFF, 0x00E9, 0x0100, 0x1F600, 0x10000, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF])
    text = "".join(chr(rng.choice(pool)) for _ in range(count))
    for t in (text, marked(text, cn_break), marked(text, jp_break)):
        print(t.encode("utf-8", "surrogatepass").hex())


if __name__ == "__main__":
    main()
