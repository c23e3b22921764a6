// 4x4 determinant and inverse, plane reflection, and intersection tests of triangles, spheres, segments, cylinders
// and projected boxes.
#pragma once

#include <math/kor_mathBase.h>

// The determinant in 64-bit floats, by cofactors along the first row.
double det4x4(const TMatrix4 &m);
// Whether |det4x4(m)| is above 1e-15 (as a 32-bit float).
bool is_invertible(const TMatrix4 &m);
// The inverse (the adjugate over the determinant, in 64-bit floats) and the determinant. False, with out and det
// untouched, when |det| is below 1e-15 (as a 32-bit float).
bool inverse44(const TMatrix4 &m, TMatrix4 &out, float &det);
bool inverse44(const TMatrix4D &m, TMatrix4D &out, double &det);
// The inverse; a singular matrix is reported through the assertion handler and gives TMatrix4::IDENT.
TMatrix4 inverse44(const TMatrix4 &m);
// The reflection across the plane, whose (a, b, c, d) are used as given.
TMatrix4 matrix_reflect(const Plane3 &plane);

// Whether the squared distance from the sphere's centre to the triangle is below the squared radius.
bool test_triangle_sphere_intersection(const Point3 &p0, const Point3 &p1, const Point3 &p2, const BSphere3 &sphere);
bool test_triangle_sphere_intersection(const Point3 *v, const BSphere3 &sphere);
// Whether the segment p0-p1 meets the finite cylinder of that radius around the axis c0-c1.
bool test_segment_cylinder_intersection(const Point3 &p0, const Point3 &p1, const Point3 &c0, const Point3 &c1,
                                        float radius);
// Whether the triangle meets the finite cylinder: an edge passes the segment test, or the axis pierces the triangle.
bool test_triangle_cylinder_intersection(const Point3 &p0, const Point3 &p1, const Point3 &p2, const Point3 &c0,
                                         const Point3 &c1, float radius);
// Whether the screen point lies on one of the box's faces projected by view_proj (row vectors, w from the fourth
// column, x and y divided by w) with the box's centre in front (z not negative). False for an empty box.
bool is_pt_inscreen_box(const Point2 &point, const BBox3 &box, const TMatrix4 &view_proj);
