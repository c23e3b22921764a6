// A cardinal (Catmull-Rom with tension) spline through 2D points, open or closed, evaluated by raw parameter or by
// fraction of its length through a precomputed table of 16 chord samples per segment.
#pragma once

#include <generic/kor_vector.h>
#include <math/kor_mathBase.h>
#include <memory/kor_memBase.h>

#include <cstdint>

template <class P> class CatmullRomSplineBuilder;

// The spline over Point2: its control points carry one extra point at each end that only shapes the end tangents.
template <> class CatmullRomSplineBuilder<Point2>
{
public:
  static constexpr int SAMPLES_PER_SEGMENT = 16;

  CatmullRomSplineBuilder() : points(midmem), lengths(midmem) {}
  // A deep copy: storage of capacity max(count, 2) for the points and max(count, 4) for the lengths; empty stays
  // empty.
  CatmullRomSplineBuilder(const CatmullRomSplineBuilder &o);
  CatmullRomSplineBuilder &operator=(const CatmullRomSplineBuilder &) = delete;

  // Replaces the curve by the one through n ≥ 2 points: control points, length table and total length.
  void build(const Point2 *input, uint32_t n, bool closed, float curveTension);

  float getTotalSplineLength() const { return totalLength; }
  // The point at raw parameter t (wrapped for a closed curve, clamped to [0, 1] for an open one): every segment
  // takes an equal share of the parameter range.
  Point2 getRawPoint(float t) const { return getRawPointImpl(prepare(t)); }
  // The point at the fraction t of the curve's length.
  Point2 getMonotonicPoint(float t) const;
  // The point at t in [0, 1] without wrapping or clamping; the first control point, or (0, 0), below four of them.
  Point2 getRawPointImpl(float t) const { return evalSegment(t * float(int(points.size()) - 3)); }

  uint32_t pointCount() const { return points.size(); }
  const Point2 &point(uint32_t i) const { return points[i]; }
  uint32_t lengthCount() const { return lengths.size(); }
  float lengthAt(uint32_t i) const { return lengths[i]; }
  bool closed() const { return isClosed; }

private:
  float prepare(float t) const;
  // The curve at segment coordinate x (0 to the segment count).
  Point2 evalSegment(float x) const;

  kor::Vector<Point2> points;
  float tension = 0;
  bool isClosed = false;
  float totalLength = 0;
  kor::Vector<float> lengths;
};

using CatmullRomSplineBuilder2D = CatmullRomSplineBuilder<Point2>;
