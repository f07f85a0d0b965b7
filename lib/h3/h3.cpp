// Point to cell: project the point gnomonically onto the nearest icosahedron face, quantise it
// into that face's hexagon IJK coordinates at the resolution, then walk up the aperture-7
// hierarchy to resolution 0, recording one digit per step, and finally turn the digits into the
// base cell's own orientation.
#include "lib/h3/h3.hpp"

#include "lib/h3/tables.hpp"

#include <cmath>
#include <fmt/format.h>

namespace h3 {
namespace {

constexpr double two_pi = 6.28318530717958647692528676655900576839433;
constexpr double sqrt7 = 2.6457513110645905905016157536392604257102;
constexpr double sin60 = 0.8660254037844386467637231707529361834714;
// Gnomonic scale of a resolution-0 unit and the turn between Class II and Class III grids.
constexpr double res0_unit_gnomonic = 0.38196601125010500003;
constexpr double aperture7_turn = 0.333473172251832115336090755351601070065900389;
constexpr double epsilon = 0.0000000000000001;

enum Digit : int { center = 0, k_axis = 1, j_axis = 2, jk_axes = 3, i_axis = 4, ik_axes = 5, ij_axes = 6, invalid = 7 };

struct Ijk {
  int i = 0, j = 0, k = 0;
};

void normalize(Ijk& c) {
  if (c.i < 0) {
    c.j -= c.i;
    c.k -= c.i;
    c.i = 0;
  }
  if (c.j < 0) {
    c.i -= c.j;
    c.k -= c.j;
    c.j = 0;
  }
  if (c.k < 0) {
    c.i -= c.k;
    c.j -= c.k;
    c.k = 0;
  }
  int m = c.i;
  if (c.j < m) m = c.j;
  if (c.k < m) m = c.k;
  if (m > 0) {
    c.i -= m;
    c.j -= m;
    c.k -= m;
  }
}

double positive_angle(double a) {
  double t = a < 0.0 ? a + two_pi : a;
  if (a >= two_pi) t -= two_pi;
  return t;
}

double azimuth(double lat1, double lng1, double lat2, double lng2) {
  return std::atan2(std::cos(lat2) * std::sin(lng2 - lng1),
                    std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(lng2 - lng1));
}

bool class_iii(int res) { return res % 2 == 1; }

// Quantises a point of the face plane (in units of the resolution's hexagons) to its hexagon.
Ijk quantize(double x, double y) {
  Ijk h;
  const double a1 = std::fabs(x);
  const double a2 = std::fabs(y);
  const double x2 = a2 / sin60;
  const double x1 = a1 + x2 / 2.0;
  const int m1 = static_cast<int>(x1);
  const int m2 = static_cast<int>(x2);
  const double r1 = x1 - m1;
  const double r2 = x2 - m2;
  if (r1 < 0.5) {
    if (r1 < 1.0 / 3.0) {
      h.i = m1;
      h.j = r2 < (1.0 + r1) / 2.0 ? m2 : m2 + 1;
    } else {
      h.j = r2 < (1.0 - r1) ? m2 : m2 + 1;
      h.i = ((1.0 - r1) <= r2 && r2 < (2.0 * r1)) ? m1 + 1 : m1;
    }
  } else {
    if (r1 < 2.0 / 3.0) {
      h.j = r2 < (1.0 - r1) ? m2 : m2 + 1;
      h.i = ((2.0 * r1 - 1.0) < r2 && r2 < (1.0 - r1)) ? m1 : m1 + 1;
    } else {
      h.i = m1 + 1;
      h.j = r2 < (r1 / 2.0) ? m2 : m2 + 1;
    }
  }
  // Mirror back into the quadrant the point came from.
  if (x < 0.0) {
    if (h.j % 2 == 0) {
      const long long diff = h.i - h.j / 2;
      h.i = static_cast<int>(h.i - 2.0 * diff);
    } else {
      const long long diff = h.i - (h.j + 1) / 2;
      h.i = static_cast<int>(h.i - (2.0 * diff + 1));
    }
  }
  if (y < 0.0) {
    h.i = h.i - (2 * h.j + 1) / 2;
    h.j = -h.j;
  }
  normalize(h);
  return h;
}

// Parent in the next coarser grid: counter-clockwise (towards Class II from Class III) or clockwise.
void parent_ccw(Ijk& c) {
  const int i = c.i - c.k;
  const int j = c.j - c.k;
  c.i = static_cast<int>(std::lround((3 * i - j) / 7.0));
  c.j = static_cast<int>(std::lround((i + 2 * j) / 7.0));
  c.k = 0;
  normalize(c);
}

void parent_cw(Ijk& c) {
  const int i = c.i - c.k;
  const int j = c.j - c.k;
  c.i = static_cast<int>(std::lround((2 * i + j) / 7.0));
  c.j = static_cast<int>(std::lround((3 * j - i) / 7.0));
  c.k = 0;
  normalize(c);
}

// The centre child of a cell in the next finer grid, in that grid's coordinates.
Ijk centre_child(const Ijk& c, bool ccw) {
  // Images of the unit i, j and k vectors.
  const Ijk vi = ccw ? Ijk{3, 0, 1} : Ijk{3, 1, 0};
  const Ijk vj = ccw ? Ijk{1, 3, 0} : Ijk{0, 3, 1};
  const Ijk vk = ccw ? Ijk{0, 1, 3} : Ijk{1, 0, 3};
  Ijk r{vi.i * c.i + vj.i * c.j + vk.i * c.k, vi.j * c.i + vj.j * c.j + vk.j * c.k,
        vi.k * c.i + vj.k * c.j + vk.k * c.k};
  normalize(r);
  return r;
}

int unit_to_digit(Ijk d) {
  normalize(d);
  if (d.i > 1 || d.j > 1 || d.k > 1) return invalid;
  return d.i * 4 + d.j * 2 + d.k;  // the digits are the IJK unit vectors read as bits
}

int rotate_ccw(int d) {
  switch (d) {
    case k_axis: return ik_axes;
    case ik_axes: return i_axis;
    case i_axis: return ij_axes;
    case ij_axes: return j_axis;
    case j_axis: return jk_axes;
    case jk_axes: return k_axis;
    default: return d;
  }
}

int rotate_cw(int d) {
  switch (d) {
    case k_axis: return jk_axes;
    case jk_axes: return j_axis;
    case j_axis: return ij_axes;
    case ij_axes: return i_axis;
    case i_axis: return ik_axes;
    case ik_axes: return k_axis;
    default: return d;
  }
}

struct Digits {
  int res = 0;
  int d[max_resolution + 1] = {};  // d[1..res]

  int leading() const {
    for (int r = 1; r <= res; ++r)
      if (d[r] != center) return d[r];
    return center;
  }
  void turn_ccw() {
    for (int r = 1; r <= res; ++r) d[r] = rotate_ccw(d[r]);
  }
  void turn_cw() {
    for (int r = 1; r <= res; ++r) d[r] = rotate_cw(d[r]);
  }
  // A pentagon has no K sub-sequence: a turn that lands the leading digit on K turns once more.
  void turn_pentagon_ccw() {
    bool seen_leading = false;
    for (int r = 1; r <= res; ++r) {
      d[r] = rotate_ccw(d[r]);
      if (!seen_leading && d[r] != center) {
        seen_leading = true;
        if (leading() == k_axis) turn_ccw();
      }
    }
  }
};

}  // namespace

std::string error_text(Error e) {
  switch (e) {
    case Error::lat_lng_domain: return "Latitude or longitude arguments were outside of acceptable range";
    case Error::res_domain: return "Resolution argument was outside of acceptable range";
  }
  return "unknown error";
}

std::expected<std::uint64_t, Error> lat_lng_to_cell(double lat, double lng, int res) {
  if (res < 0 || res > max_resolution) return std::unexpected(Error::res_domain);
  if (!std::isfinite(lat) || !std::isfinite(lng)) return std::unexpected(Error::lat_lng_domain);

  // Nearest face centre on the unit sphere.
  const double cos_lat = std::cos(lat);
  const double px = std::cos(lng) * cos_lat, py = std::sin(lng) * cos_lat, pz = std::sin(lat);
  int face = 0;
  double sqd = 5.0;
  for (int f = 0; f < tables::face_count; ++f) {
    const auto& c = tables::face_centres[f];
    const double dx = c.x - px, dy = c.y - py, dz = c.z - pz;
    const double d = dx * dx + dy * dy + dz * dz;
    if (d < sqd) {
      face = f;
      sqd = d;
    }
  }

  // Gnomonic projection onto the face plane, scaled to the resolution's hexagons.
  double vx = 0.0, vy = 0.0;
  double r = std::acos(1.0 - sqd / 2.0);
  if (r >= epsilon) {
    const auto& c = tables::face_centres[face];
    double theta =
        positive_angle(tables::face_axis_azimuth_ii[face] - positive_angle(azimuth(c.lat, c.lng, lat, lng)));
    if (class_iii(res)) theta = positive_angle(theta - aperture7_turn);
    r = std::tan(r) / res0_unit_gnomonic;
    for (int i = 0; i < res; ++i) r *= sqrt7;
    vx = r * std::cos(theta);
    vy = r * std::sin(theta);
  }
  Ijk ijk = quantize(vx, vy);

  Digits digits;
  digits.res = res;
  for (int rr = res - 1; rr >= 0; --rr) {
    const Ijk last = ijk;
    const bool ccw = class_iii(rr + 1);
    if (ccw)
      parent_ccw(ijk);
    else
      parent_cw(ijk);
    const Ijk centre = centre_child(ijk, ccw);
    digits.d[rr + 1] = unit_to_digit(Ijk{last.i - centre.i, last.j - centre.j, last.k - centre.k});
  }
  // A point on the sphere always lands within two units of its face's centre at resolution 0.
  if (ijk.i > 2 || ijk.j > 2 || ijk.k > 2) return std::unexpected(Error::lat_lng_domain);

  const auto at = tables::base_cell_at[face][ijk.i][ijk.j][ijk.k];
  const auto& bc = tables::base_cells[at.base_cell];
  if (bc.pentagon) {
    if (digits.leading() == k_axis) {
      if (bc.cw_offset_faces[0] == face || bc.cw_offset_faces[1] == face)
        digits.turn_cw();
      else
        digits.turn_ccw();
    }
    for (int i = 0; i < at.ccw_rotations; ++i) digits.turn_pentagon_ccw();
  } else {
    for (int i = 0; i < at.ccw_rotations; ++i) digits.turn_ccw();
  }

  std::uint64_t index = (std::uint64_t{1} << 59) | (static_cast<std::uint64_t>(res) << 52) |
                        (static_cast<std::uint64_t>(at.base_cell) << 45);
  for (int rr = 1; rr <= max_resolution; ++rr) {
    const std::uint64_t d = rr <= res ? static_cast<std::uint64_t>(digits.d[rr]) : 7u;
    index |= d << ((max_resolution - rr) * 3);
  }
  return index;
}

std::string to_string(std::uint64_t index) { return fmt::format("{:x}", index); }

}  // namespace h3
