// The 2D cardinal spline: control points, length table, raw and arc-length evaluation.
#include <bindTarselEx/catmullRomSpline.h>

#include <cmath>
#include <utility>

namespace
{
// Turns a list of 2D points into a cardinal spline that can be evaluated by plain parameter or by
// travelled distance. build() pads the points with a neighbour at each end, then samples the curve
// through evalSegment() into a running table of chord lengths. getMonotonicPoint() searches that
// table to turn a share of the total length into a raw parameter. Both ways of evaluation end in
// evalSegment(), so build() has to come first for a meaningful result.
float distance(const Point2 &a, const Point2 &b)
{
  float dx = b.x - a.x, dy = b.y - a.y;
  return sqrtf(dx * dx + dy * dy);
}
} // namespace

CatmullRomSplineBuilder<Point2>::CatmullRomSplineBuilder(const CatmullRomSplineBuilder &o)
    : points(midmem), tension(o.tension), isClosed(o.isClosed), totalLength(o.totalLength), lengths(midmem)
{
  if (!o.points.empty())
  {
    points.reserve(o.points.size() < 2 ? 2 : o.points.size());
    points.assign(o.points.begin(), o.points.end());
  }
  if (!o.lengths.empty())
  {
    lengths.reserve(o.lengths.size() < 4 ? 4 : o.lengths.size());
    lengths.assign(o.lengths.begin(), o.lengths.end());
  }
}

// Needs n of at least 1, or at least 2 when closed, because input[1] is read then.
void CatmullRomSplineBuilder<Point2>::build(const Point2 *input, uint32_t n, bool closed, float curveTension)
{
  tension = curveTension;
  isClosed = closed;
  // Filled aside and moved in only after the last read of input, so input may point into the
  // current points.
  kor::Vector<Point2> next(midmem);
  next.reserve(n + (closed ? 3 : 2));
  next.push_back(closed ? input[n - 1] : input[0]);
  for (uint32_t i = 0; i < n; i++) next.push_back(input[i]);
  if (closed)
  {
    next.push_back(input[0]);
    next.push_back(input[1]);
  }
  else
    next.push_back(input[n - 1]);
  points = std::move(next);

  // Each segment needs four neighbouring points. Four open points give 6 entries and 3 segments;
  // closed, they give 7 entries and 4 segments. One open point gives 0 segments: the loop below
  // doesn't run and totalLength stays 0.
  int segments = int(points.size()) - 3;
  uint32_t samples = uint32_t(SAMPLES_PER_SEGMENT * segments);
  lengths.resize(samples + 1);
  lengths[0] = 0;
  float step = float(segments) / float(samples);
  float sum = 0;
  Point2 prev = evalSegment(0);
  for (uint32_t i = 1; i <= samples; i++)
  {
    Point2 p = evalSegment(float(i) * step);
    sum += distance(prev, p);
    // A running sum, so the table never decreases, which the binary search in getMonotonicPoint()
    // relies on.
    lengths[i] = sum;
    prev = p;
  }
  totalLength = lengths[samples];
}

float CatmullRomSplineBuilder<Point2>::prepare(float t) const
{
  // A closed curve wraps: 1.25 becomes 0.25 and -0.25 becomes 0.75. From 2^23 on a float has no
  // fraction left, so such values, infinities and NaN go to the start.
  if (isClosed) return fabsf(t) < 8388608.f ? t - floorf(t) : 0.f;
  if (!(t > 0)) return 0; // NaN too
  return t > 1 ? 1.f : t;
}

Point2 CatmullRomSplineBuilder<Point2>::evalSegment(float x) const
{
  int n = int(points.size());
  int segments = n - 3;
  if (segments <= 0) return n ? points[0] : Point2{0, 0};
  // Out-of-range and NaN coordinates never index outside the control points.
  if (!(x > 0)) x = 0;
  int i = int(fminf(x, float(segments)));
  if (float(i) > x) i--;
  // The end of the curve is the last point before the trailing padding. With 6 entries and x = 3
  // that is points[4]; going on would read points[6], past the end.
  if (i >= segments) return points[n - 2];
  float u = x - float(i);
  const Point2 &p0 = points[i], &p1 = points[i + 1], &p2 = points[i + 2], &p3 = points[i + 3];
  float u2 = u * u, u3 = u2 * u;
  float h00 = 1 - 3 * u2 + 2 * u3, h01 = 3 * u2 - 2 * u3, h10 = u3 - 2 * u2 + u, h11 = u3 - u2;
  // Tension 0 gives the factor 0.5 of a Catmull-Rom spline; tension 1 removes the tangents, so
  // each segment becomes a straight line.
  float k = 0.5f * (1 - tension);
  return {h00 * p1.x + h01 * p2.x + k * (h10 * (p2.x - p0.x) + h11 * (p3.x - p1.x)),
          h00 * p1.y + h01 * p2.y + k * (h10 * (p2.y - p0.y) + h11 * (p3.y - p1.y))};
}

Point2 CatmullRomSplineBuilder<Point2>::getMonotonicPoint(float t) const
{
  t = prepare(t);
  // With no table, or a zero or NaN length, there is nothing to divide by, so t is used as the raw
  // parameter.
  if (lengths.empty() || !(totalLength != 0) || totalLength != totalLength) return getRawPointImpl(t);
  float target = t * totalLength;
  int last = int(lengths.size()) - 1;
  // Finds the first entry not below target. With lengths 0, 2, 4, 8 and t = 0.75 the target is 6
  // and k becomes 3; f is (6 - 4) / (8 - 4) = 0.5, and tk is 0.5 / 3 + 2 / 3, about 0.83.
  int lo = 0, hi = last;
  while (lo <= hi)
  {
    int mid = (lo + hi) / 2;
    if (target > lengths[mid])
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  int k = lo < last ? lo : last;
  // Entry 0 has no predecessor to interpolate from. For any later k of a finite table, lengths[k -
  // 1] is below target and lengths[k] is not, so the divisor is positive.
  if (k == 0) return getRawPointImpl(0);
  float f = (target - lengths[k - 1]) / (lengths[k] - lengths[k - 1]);
  float tk = (float(k - (k - 1)) / float(last)) * f + float(k - 1) / float(last);
  return getRawPointImpl(tk);
}
