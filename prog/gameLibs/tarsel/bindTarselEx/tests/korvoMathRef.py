#!/usr/bin/python3
"""Reference values for the korvo.math tests, in double precision with numpy and its own quaternion and matrix
code. Reads one case per line, "KIND numbers...", and prints the expected numbers of each case on one line.
Matrices are 12 floats, column after column (x, y, z axes, then the translation); quaternions are x, y, z, w."""
import math
import sys

import numpy as np


def affine(v):
    m = np.identity(4)
    for c in range(4):
        m[0:3, c] = v[3 * c:3 * c + 3]
    return m


def columns(m):
    return [m[r, c] for c in range(4) for r in range(3)]


def qmul(a, b):
    x1, y1, z1, w1 = a
    x2, y2, z2, w2 = b
    return [w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2, w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
            w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2, w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2]


def qrot(q, p):
    # q·p·q⁻¹ for a unit quaternion
    c = [-q[0], -q[1], -q[2], q[3]]
    return qmul(qmul(q, list(p) + [0.0]), c)[:3]


def rodrigues(axis, angle):
    k = np.array(axis) / np.linalg.norm(axis)
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    r = np.identity(3) + math.sin(angle) * kx + (1 - math.cos(angle)) * kx @ kx
    return [r[row, col] for col in range(3) for row in range(3)]


def slerp(a, b, t):
    a, b = np.array(a), np.array(b)
    d = float(a @ b)
    if d < 0:
        b, d = -b, -d
    theta = math.acos(min(d, 1.0))
    return list((math.sin((1 - t) * theta) * a + math.sin(t * theta) * b) / math.sin(theta))


def quat_of_euler(h, a, b):
    # rotation about Y by h, then about Z by a, then about X by b, bank acting first: qh·qa·qb
    qh = [0, math.sin(h / 2), 0, math.cos(h / 2)]
    qa = [0, 0, math.sin(a / 2), math.cos(a / 2)]
    qb = [math.sin(b / 2), 0, 0, math.cos(b / 2)]
    return qmul(qmul(qh, qa), qb)


def matrix_to_quat(v):
    """The candidate search over the sixteen sign combinations of the magnitudes."""
    c0, c1, c2 = np.array(v[0:3]), np.array(v[3:6]), np.array(v[6:9])
    if np.dot(np.cross(c0, c1), c2) < 0:
        c2 = -c2
    mag = lambda s: 0.0 if s <= -1 else math.sqrt(s + 1) * 0.5
    mx, my = mag(c0[0] - c1[1] - c2[2]), mag(c1[1] - c0[0] - c2[2])
    mz, mw = mag(c2[2] - (c1[1] + c0[0])), mag(c2[2] + c1[1] + c0[0])
    best, best_err = [0, 0, 0, 0], 3.4028235e38
    for sx in (1, -1):
        for sy in (1, -1):
            for sz, sw in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                x, y, z, w = sx * mx, sy * my, sz * mz, sw * mw
                err = ((2 * (x * y + z * w) - c0[1]) ** 2 + (2 * (x * y - z * w) - c1[0]) ** 2 +
                       (2 * (x * z + y * w) - c2[0]) ** 2 + (2 * (x * z - y * w) - c0[2]) ** 2 +
                       (2 * (y * z + x * w) - c1[2]) ** 2 + (2 * (y * z - x * w) - c2[1]) ** 2)
                if err < best_err:
                    best, best_err = [x, y, z, w], err
    return best


def hermite(points, closed, tension, t):
    """The cardinal spline at raw parameter t, with numpy's polynomial evaluation of the Hermite basis."""
    p = [np.array(q) for q in points]
    ctrl = ([p[-1]] + p + [p[0], p[1]]) if closed else ([p[0]] + p + [p[-1]])
    segs = len(ctrl) - 3
    t = t - math.floor(t) if closed else min(max(t, 0.0), 1.0)
    x = t * segs
    i = min(int(math.floor(x)), segs - 1)
    u = x - i
    h00 = np.polyval([2, -3, 0, 1], u)
    h01 = np.polyval([-2, 3, 0, 0], u)
    h10 = np.polyval([1, -2, 1, 0], u)
    h11 = np.polyval([1, -1, 0, 0], u)
    k = 0.5 * (1 - tension)
    r = h00 * ctrl[i + 1] + h01 * ctrl[i + 2] + k * (h10 * (ctrl[i + 2] - ctrl[i]) + h11 * (ctrl[i + 3] - ctrl[i + 1]))
    return list(r)


def main():
    out = []
    spline = None
    for line in sys.stdin:
        kind, *rest = line.split()
        v = [float(x) for x in rest]
        if kind == 'inv':
            res = columns(np.linalg.inv(affine(v)))
        elif kind == 'axis':
            res = rodrigues(v[0:3], v[3])
        elif kind == 'slerp':
            res = slerp(v[0:4], v[4:8], v[8])
        elif kind == 'nsa':
            res = [math.remainder(v[0], float(np.float32(6.2831855)))]
        elif kind == 'tmtm':
            res = columns(affine(v[0:12]) @ affine(v[12:24]))
        elif kind == 'tmp3':
            res = list((affine(v[0:12]) @ np.array(v[12:15] + [1.0]))[0:3])
        elif kind == 'qq':
            res = qmul(v[0:4], v[4:8])
        elif kind == 'qp3':
            res = qrot(v[0:4], v[4:7])
        elif kind == 'm2q':
            res = matrix_to_quat(v)
        elif kind == 'euler':
            res = quat_of_euler(*v)
        elif kind == 'dir':
            n = math.hypot(*v)
            res = [c / n for c in v]
        elif kind == 'spline':
            spline = (v[2:2 + 2 * int(v[0])], v[1] != 0, v[-1])
            res = []
        elif kind == 'raw':
            pts = spline[0]
            res = hermite([pts[i:i + 2] for i in range(0, len(pts), 2)], spline[1], spline[2], v[0])
        else:
            raise SystemExit('unknown case ' + kind)
        out.append(' '.join('%.17g' % x for x in res))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
