// The built-in profiles' colour matrices are the published ones: every profile's ColorMatrix1 (standard light A)
// and ColorMatrix2 (D65) against the camera table in the shared data folder, the one model without a published
// matrix for light A against its D65 matrix adapted from A by Bradford, and every forward matrix sending a
// white-balanced neutral to the D50 white.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dngkit/dng_camera_profile.h"
#include "dngkit/dng_matrix.h"
#include "dngkit/dng_stream.h"
#include "resources/BuiltinProfiles.h"

namespace {

using Matrix3 = std::vector<double>;  // row-major 3 x 3

struct CameraRow {
  Matrix3 cmA, cmD65;  // empty when the table has none
};

Matrix3 ParseMatrix(const std::string& text) {
  Matrix3 m;
  std::stringstream s(text);
  for (std::string v; std::getline(s, v, ',');) m.push_back(std::stod(v));
  return m.size() == 9 ? m : Matrix3{};
}

// The table's rows by model prefix (columns model_prefix, cm_A, cm_D65, ...).
std::map<std::string, CameraRow> ReadCameraTable(const std::filesystem::path& path) {
  std::map<std::string, CameraRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cols;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, '\t');) cols.push_back(c);
    if (cols.size() < 3) continue;
    rows[cols[0]] = CameraRow{ParseMatrix(cols[1]), ParseMatrix(cols[2])};
  }
  return rows;
}

Matrix3 Multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 m(9, 0.0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) m[r * 3 + c] += a[r * 3 + k] * b[k * 3 + c];
  return m;
}

Matrix3 Inverse(const Matrix3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// XYZ of a white of chromaticity (x, y) with Y = 1.
std::vector<double> WhiteXYZ(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// Bradford adaptation of XYZ colours seen under white `from` to white `to`.
Matrix3 Bradford(const std::vector<double>& from, const std::vector<double>& to) {
  const Matrix3 b = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  Matrix3 scale(9, 0.0);
  for (int i = 0; i < 3; ++i) {
    const double src = b[i * 3] * from[0] + b[i * 3 + 1] * from[1] + b[i * 3 + 2] * from[2];
    const double dst = b[i * 3] * to[0] + b[i * 3 + 1] * to[1] + b[i * 3 + 2] * to[2];
    scale[i * 4] = dst / src;
  }
  return Multiply(Inverse(b), Multiply(scale, b));
}

Matrix3 Values(const dng_matrix& m) {
  Matrix3 v;
  for (uint32 r = 0; r < m.Rows(); ++r)
    for (uint32 c = 0; c < m.Cols(); ++c) v.push_back(m[r][c]);
  return v;
}

void ExpectNear(const Matrix3& got, const Matrix3& want, double tolerance, const char* what) {
  ASSERT_EQ(got.size(), 9u) << what;
  ASSERT_EQ(want.size(), 9u) << what;
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << what << " entry " << i;
}

TEST(ProfileMatrices, MatchThePublishedCameraTable) {
  const std::filesystem::path table = std::filesystem::path(TALVOREN_SHARED_DIR) / "data" / "olympus-cameras.tsv";
  if (!std::filesystem::exists(table)) GTEST_SKIP() << table << " is not there";
  const std::map<std::string, CameraRow> rows = ReadCameraTable(table);
  ASSERT_FALSE(rows.empty());

  int compared = 0;
  for (const BuiltinProfileResource& r : BuiltinProfileResources()) {
    SCOPED_TRACE(r.key);
    const std::string key = r.key;
    const std::string model = key.substr(key.find(':') + 1);
    auto row = rows.find(model);
    ASSERT_NE(row, rows.end()) << "no row for " << model;
    dng_memory_stream stream(BuiltinProfileData() + r.offset, r.length);
    dng_camera_profile profile;
    ASSERT_TRUE(profile.ParseExtended(stream));
    ASSERT_EQ(profile.CalibrationIlluminant1(), lsStandardLightA);
    ASSERT_EQ(profile.CalibrationIlluminant2(), lsD65);

    // Stored with the denominator 10000, as the table gives them.
    ExpectNear(Values(profile.ColorMatrix2()), row->second.cmD65, 1e-9, "ColorMatrix2 (D65)");
    if (!row->second.cmA.empty()) {
      ExpectNear(Values(profile.ColorMatrix1()), row->second.cmA, 1e-9, "ColorMatrix1 (light A)");
    } else {
      // No published matrix for light A: the colour under A, adapted to D65, seen through the D65 matrix.
      const Matrix3 adapted = Multiply(row->second.cmD65, Bradford(WhiteXYZ(0.44757, 0.40745), WhiteXYZ(0.31271, 0.32902)));
      ExpectNear(Values(profile.ColorMatrix1()), adapted, 5e-4, "ColorMatrix1 (light A, adapted)");
    }
    // A white-balanced neutral (1, 1, 1) maps to the D50 white.
    for (const dng_matrix* fm : {&profile.ForwardMatrix1(), &profile.ForwardMatrix2()}) {
      const Matrix3 f = Values(*fm);
      ASSERT_EQ(f.size(), 9u);
      const std::vector<double> d50 = {0.9642, 1.0, 0.8249};
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(f[i * 3] + f[i * 3 + 1] + f[i * 3 + 2], d50[i], 2e-3) << "forward row " << i;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 56);
}

}  // namespace
