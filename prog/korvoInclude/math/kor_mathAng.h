// Rotation and angle helpers: the engine's sine and cosine, Euler angles, quaternions, matrices, directions,
// spherical angles, sectors and angles relative to a basis. Single precision; radians unless a name ends in _deg.
// Heading turns about Y, attitude about Z, bank about X; a combined rotation applies bank, then attitude, then
// heading. X is forward.
#pragma once

#include <math/kor_mathBase.h>

// Sine and cosine, within 2 ulp of the C library's over [-100, 100].
void sincos(float x, float &s, float &c);

void euler_to_quat(float heading, float attitude, float bank, Quat &q);
void euler_heading_to_quat(float heading, Quat &q);
void euler_attitude_to_quat(float attitude, Quat &q);
void euler_bank_to_quat(float bank, Quat &q);
void euler_heading_attitude_to_quat(float heading, float attitude, Quat &q);
void euler_attitude_bank_to_quat(float attitude, float bank, Quat &q);
// The angles of q; at the poles (x·y + z·w beyond ±0.49999) attitude is ±π/2 and bank 0.
void quat_to_euler(const Quat &q, float &heading, float &attitude, float &bank);
// The same angles through polynomial arctangents.
void quat_to_euler_fast(const Quat &q, float &heading, float &attitude, float &bank);
// The angles of the rotation in tm's first three (normalised) columns.
void matrix_to_euler(const TMatrix &tm, float &heading, float &attitude, float &bank);

// The rotation turning X onto dir without bank; the identity for a zero dir.
Quat dir_to_quat(const Point3 &dir);
// The rotation turning X onto the unit vector dir and Y towards up.
Quat dir_and_up_to_quat(const Point3 &dir, const Point3 &up);
// The rotation by angle about axis (normalised); a zero axis gives (0, 0, 0, cos(angle / 2)).
Quat axis_angle_to_quat(Point3 axis, float angle);
// Axis and angle (0 to 2π) of q; (0, 0, 0) and π for a zero q, (1, 0, 0) for a rotation near the identity.
void quat_to_axis_angle(const Quat &q, Point3 &axis, float &angle);
// The unsigned rotation angle (0 to π) of tm about axis 1 (X), 2 (Y) or 3 (Z); 0 for any other axis.
float get_axis_angle(const TMatrix &tm, int axis);
// The angle between a and b, 0 to π; 0 when b is zero.
float vectors_angle(const Point3 &a, const Point3 &b);

// (azimuth, elevation) of dir; azimuth lies between -π/2 and 3π/2; (0, π) for a zero or vertical dir.
Point2 dir_to_sph_ang(const Point3 &dir);
// The unit direction of (azimuth, elevation).
Point3 sph_ang_to_dir(const Point2 &angles);

// Whether turning from `from` to `to` the short way goes clockwise (a half turn counts as clockwise).
bool is_direction_clockwise(float from, float to);
bool is_direction_clockwise_deg(float from, float to);
// Whether angle lies strictly inside the sector (start, end); end below start wraps. Angles are not wrapped.
bool is_angle_in_sector(float angle, const Point2 &sector);
bool is_angle_in_sector_deg(float angle, const Point2 &sector);
// Whether an end of either sector lies strictly inside the other; equal sectors do not intersect.
bool is_sector_intersects_sector(const Point2 &a, const Point2 &b);
bool is_sector_intersects_sector_deg(const Point2 &a, const Point2 &b);

// Angles (yaw about up, pitch towards up) relative to the unit vectors up and fwd (fwd across up).
Point3 basis_aware_angles_to_dir(const Point2 &angles, const Point3 &up, const Point3 &fwd);
Point2 basis_aware_dir_to_angles(const Point3 &dir, const Point3 &up, const Point3 &fwd);
// Clamps (yaw, pitch) to the limits around dir's angles: degrees above yaw (x), below yaw (y), above pitch (z) and
// below pitch (w), each taken as a magnitude and capped at 90.
Point2 basis_aware_clamp_angles_by_dir(const Point2 &angles, Point4 limits, const Point3 &dir, const Point3 &up,
                                       const Point3 &fwd);
