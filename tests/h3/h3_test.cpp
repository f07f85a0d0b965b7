// Our H3 cells against h3-js on node, and the error cases.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib/h3/h3.hpp"
#include "lib/h3/tables.hpp"

namespace {

constexpr double deg = M_PI / 180.0;

std::string cell(double lat_deg, double lng_deg, int res) {
  auto c = h3::lat_lng_to_cell(lat_deg * deg, lng_deg * deg, res);
  return c ? h3::to_string(*c) : "error";
}

TEST(H3, KnownCells) {
  // Examples published with the H3 documentation.
  EXPECT_EQ(cell(37.3615593, -122.0553238, 7), "87283472bffffff");
  EXPECT_EQ(cell(37.775938728915946, -122.41795063018799, 9), "8928308280fffff");
}

TEST(H3, RefusesWhatCannotBeIndexed) {
  EXPECT_EQ(h3::lat_lng_to_cell(NAN, 0, 5).error(), h3::Error::lat_lng_domain);
  EXPECT_EQ(h3::lat_lng_to_cell(0, INFINITY, 5).error(), h3::Error::lat_lng_domain);
  EXPECT_EQ(h3::lat_lng_to_cell(0, 0, -1).error(), h3::Error::res_domain);
  EXPECT_EQ(h3::lat_lng_to_cell(0, 0, 16).error(), h3::Error::res_domain);
}

struct Point {
  double lat, lng;  // degrees
};

// Points where the projection changes hands: the poles, the antimeridian, along and beside the
// edges between neighbouring faces, and the face centres themselves.
std::vector<Point> special_points() {
  std::vector<Point> out{{90, 0}, {-90, 0}, {90, 123}, {-90, -45}, {89.9999, 10}, {-89.9999, -170}};
  for (double lat = -80; lat <= 80; lat += 10) {
    for (double lng : {180.0, -180.0, 179.9999999, -179.9999999}) out.push_back({lat, lng});
  }
  const auto& fc = h3::tables::face_centres;
  auto unit = [](double lat, double lng) {
    return std::array<double, 3>{std::cos(lat) * std::cos(lng), std::cos(lat) * std::sin(lng), std::sin(lat)};
  };
  auto to_point = [](std::array<double, 3> v) {
    double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return Point{std::asin(v[2] / n) / deg, std::atan2(v[1], v[0]) / deg};
  };
  for (int f = 0; f < h3::tables::face_count; ++f) {
    out.push_back({fc[f].lat / deg, fc[f].lng / deg});
    for (int g = f + 1; g < h3::tables::face_count; ++g) {
      auto a = unit(fc[f].lat, fc[f].lng), b = unit(fc[g].lat, fc[g].lng);
      double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
      if (dot < 0.7) continue;  // not neighbours (neighbouring centres are about 41.8 degrees apart)
      // The shared edge is where both centres are equally near: the perpendicular bisector.
      for (double t : {0.5, 0.5 + 1e-9, 0.5 - 1e-9, 0.5 + 1e-6, 0.5 - 1e-6}) {
        std::array<double, 3> m{a[0] * t + b[0] * (1 - t), a[1] * t + b[1] * (1 - t), a[2] * t + b[2] * (1 - t)};
        out.push_back(to_point(m));
        // Along the edge, towards both of its ends, a hair to either side: exactly on the edge the
        // point lies on a cell boundary at even resolutions, and which side wins is rounding.
        if (t == 0.5) continue;
        std::array<double, 3> axis{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        for (double s : {-0.3, -0.15, 0.15, 0.3}) {
          out.push_back(to_point({m[0] + axis[0] * s, m[1] + axis[1] * s, m[2] + axis[2] * s}));
        }
      }
    }
  }
  return out;
}

struct PeerAnswer {
  std::vector<std::vector<std::string>> cells;
  std::vector<Point> pentagons;
  std::vector<std::vector<std::string>> pentagon_cells;
};

std::optional<PeerAnswer> run_peer(const std::vector<Point>& points, std::string& error) {
  boost::json::array jp;
  for (const auto& p : points) jp.push_back(boost::json::array{p.lat, p.lng});
  boost::json::object input{{"points", jp}, {"resolutions", boost::json::array{3, 4, 5, 6, 7, 8}}};
  char name[] = "/tmp/h3-peer-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return error = "no temporary file", std::nullopt;
  close(fd);
  std::ofstream(name) << boost::json::serialize(input);
  // Appended, not added up: g++ 12 at -O2 takes a chain of + on strings for an out-of-bounds copy.
  std::string command = "node ";
  command.append(MEETWISP_SOURCE_ROOT).append("tests/h3/peer.cjs ").append(name);
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return error = "cannot run node", std::nullopt;
  char buffer[65536];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  std::remove(name);
  if (status != 0) return error = "node failed (is tools/node_modules installed?)", std::nullopt;
  auto v = boost::json::parse(output).as_object();
  PeerAnswer answer;
  auto strings = [](const boost::json::value& row) {
    std::vector<std::string> s;
    for (const auto& c : row.as_array()) s.emplace_back(c.as_string());
    return s;
  };
  for (const auto& row : v["cells"].as_array()) answer.cells.push_back(strings(row));
  for (const auto& row : v["pentagon_cells"].as_array()) answer.pentagon_cells.push_back(strings(row));
  for (const auto& p : v["pentagons"].as_array())
    answer.pentagons.push_back({p.as_array()[0].to_number<double>(), p.as_array()[1].to_number<double>()});
  return answer;
}

int compare(const std::vector<Point>& points, const std::vector<std::vector<std::string>>& expected,
            const char* what) {
  int mismatches = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int r = 3; r <= 8; ++r) {
      std::string ours = cell(points[i].lat, points[i].lng, r);
      if (ours != expected[i][r - 3] && ++mismatches <= 10) {
        ADD_FAILURE() << what << " point " << i << " (" << points[i].lat << ", " << points[i].lng << ") res " << r
                      << ": ours " << ours << ", h3-js " << expected[i][r - 3];
      }
    }
  }
  return mismatches;
}

TEST(H3, SameCellsAsTheReferenceLibrary) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Point> points = special_points();
  const std::size_t special = points.size();
  for (int i = 0; i < 10'000; ++i) {
    // Uniform over the sphere, not over the latitude range.
    points.push_back({std::asin(u(rng)) / deg, u(rng) * 180.0});
  }
  std::string error;
  auto peer = run_peer(points, error);
  ASSERT_TRUE(peer) << error;
  ASSERT_EQ(peer->cells.size(), points.size());
  EXPECT_EQ(compare(points, peer->cells, "point"), 0) << special << " special points and 10000 random ones";
  // Every pentagon centre of resolutions 3 to 8, at every one of those resolutions.
  EXPECT_EQ(peer->pentagons.size(), 12u * 6u);
  EXPECT_EQ(compare(peer->pentagons, peer->pentagon_cells, "pentagon"), 0);
}

}  // namespace
