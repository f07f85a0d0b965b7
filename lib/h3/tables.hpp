#pragma once
// Reference data of the H3 grid (see tables.cpp).
namespace h3::tables {

inline constexpr int face_count = 20;
inline constexpr int base_cell_count = 122;

struct FaceCentre {
  double lat;  // radians
  double lng;
  double x;  // the same point on the unit sphere
  double y;
  double z;
};

// A base cell and the 60-degree counter-clockwise turns from a face's axes into the base cell's.
struct BaseCellAt {
  int base_cell;
  int ccw_rotations;
};

struct BaseCell {
  int home_face;
  int home_ijk[3];
  bool pentagon;
  int cw_offset_faces[2];  // faces on which a pentagon's K sub-sequence turns clockwise; else 0, 0
};

extern const FaceCentre face_centres[face_count];
// Azimuth, from each face centre, of the face's Class II i axis.
extern const double face_axis_azimuth_ii[face_count];
// Indexed by face and resolution-0 i, j, k (each 0 to 2).
extern const BaseCellAt base_cell_at[face_count][3][3][3];
extern const BaseCell base_cells[base_cell_count];

}  // namespace h3::tables
