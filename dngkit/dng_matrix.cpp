/*
 * Fixed-size real matrices and vectors. The size in use is kept in fRows/fCols or fCount, while
 * the storage always holds kMaxColorPlanes entries per side. Constructors check sizes, and the
 * free operators check operand shapes and throw through ThrowMatrixMath on a mismatch. Invert
 * turns the non-square case into a square product, so every inversion runs through InvertSquare.
 */
#include "dngkit/dng_matrix.h"

#include <cmath>

#include "dngkit/dng_exceptions.h"

// Sizes are checked before anything is stored, so a throw leaves nothing half-built; the entries
// are already zero from the member initializer.
dng_matrix::dng_matrix(uint32 rows, uint32 cols) {
  if (rows < 1 || rows > kMaxColorPlanes || cols < 1 || cols > kMaxColorPlanes) {
    ThrowProgramError("Invalid dng_matrix size");
  }
  fRows = rows;
  fCols = cols;
}

// Zeroes the whole fixed storage and not only the used part, so no stale value stays behind the
// empty size.
void dng_matrix::Clear() {
  fRows = fCols = 0;
  for (auto& row : fData)
    for (auto& x : row) x = 0.0;
}

// Assigning a fresh matrix zeroes every other entry first; a count of 0 or above kMaxColorPlanes
// throws in that constructor.
void dng_matrix::SetIdentity(uint32 count) {
  *this = dng_matrix(count, count);
  for (uint32 i = 0; i < count; ++i) fData[i][i] = 1.0;
}

// Compares only the used region, with exact floating equality, so matrices that differ only by
// rounding are unequal.
bool dng_matrix::operator==(const dng_matrix& m) const {
  if (fRows != m.fRows || fCols != m.fCols) return false;
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j)
      if (fData[i][j] != m.fData[i][j]) return false;
  return true;
}

bool dng_matrix::IsDiagonal() const {
  if (IsEmpty() || fRows != fCols) return false;
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j)
      if (i != j && fData[i][j] != 0.0) return false;
  return true;
}

bool dng_matrix::IsIdentity() const {
  if (!IsDiagonal()) return false;
  for (uint32 i = 0; i < fRows; ++i)
    if (fData[i][i] != 1.0) return false;
  return true;
}

// An empty matrix gives 0.0. Otherwise the scan starts from the first entry, so an all-negative
// matrix still returns its true maximum.
real64 dng_matrix::MaxEntry() const {
  if (IsEmpty()) return 0.0;
  real64 m = fData[0][0];
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j) m = Max_real64(m, fData[i][j]);
  return m;
}

real64 dng_matrix::MinEntry() const {
  if (IsEmpty()) return 0.0;
  real64 m = fData[0][0];
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j) m = Min_real64(m, fData[i][j]);
  return m;
}

void dng_matrix::Scale(real64 factor) {
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j) fData[i][j] *= factor;
}

// For example, factor 100 turns 0.12345 into round(12.345) / 100 = 0.12.
void dng_matrix::Round(real64 factor) {
  for (uint32 i = 0; i < fRows; ++i)
    for (uint32 j = 0; j < fCols; ++j) fData[i][j] = std::round(fData[i][j] * factor) / factor;
}

dng_matrix_3by3::dng_matrix_3by3() : dng_matrix(3, 3) {}

dng_matrix_3by3::dng_matrix_3by3(const dng_matrix& m) : dng_matrix(m) {
  if (m.Rows() != 3 || m.Cols() != 3) ThrowMatrixMath();
}

dng_matrix_3by3::dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12,
                                 real64 a20, real64 a21, real64 a22)
    : dng_matrix(3, 3) {
  fData[0][0] = a00; fData[0][1] = a01; fData[0][2] = a02;
  fData[1][0] = a10; fData[1][1] = a11; fData[1][2] = a12;
  fData[2][0] = a20; fData[2][1] = a21; fData[2][2] = a22;
}

dng_matrix_3by3::dng_matrix_3by3(real64 a00, real64 a11, real64 a22) : dng_matrix(3, 3) {
  fData[0][0] = a00;
  fData[1][1] = a11;
  fData[2][2] = a22;
}

dng_matrix_4by3::dng_matrix_4by3() : dng_matrix(4, 3) {}

dng_vector::dng_vector(uint32 count) {
  if (count < 1 || count > kMaxColorPlanes) ThrowProgramError("Invalid dng_vector size");
  fCount = count;
}

void dng_vector::Clear() {
  fCount = 0;
  for (auto& x : fData) x = 0.0;
}

// Sets every entry to one, so count 3 gives (1, 1, 1); the AsDiagonal of that is the identity
// matrix.
void dng_vector::SetIdentity(uint32 count) {
  *this = dng_vector(count);
  for (uint32 i = 0; i < count; ++i) fData[i] = 1.0;
}

bool dng_vector::operator==(const dng_vector& v) const {
  if (fCount != v.fCount) return false;
  for (uint32 i = 0; i < fCount; ++i)
    if (fData[i] != v.fData[i]) return false;
  return true;
}

real64 dng_vector::MaxEntry() const {
  if (IsEmpty()) return 0.0;
  real64 m = fData[0];
  for (uint32 i = 1; i < fCount; ++i) m = Max_real64(m, fData[i]);
  return m;
}

real64 dng_vector::MinEntry() const {
  if (IsEmpty()) return 0.0;
  real64 m = fData[0];
  for (uint32 i = 1; i < fCount; ++i) m = Min_real64(m, fData[i]);
  return m;
}

void dng_vector::Scale(real64 factor) {
  for (uint32 i = 0; i < fCount; ++i) fData[i] *= factor;
}

void dng_vector::Round(real64 factor) {
  for (uint32 i = 0; i < fCount; ++i) fData[i] = std::round(fData[i] * factor) / factor;
}

// An empty vector gives an empty matrix rather than throwing, because a 0 x 0 size would be
// rejected by the constructor.
dng_matrix dng_vector::AsDiagonal() const {
  if (IsEmpty()) return dng_matrix();
  dng_matrix m(fCount, fCount);
  for (uint32 i = 0; i < fCount; ++i) m[i][i] = fData[i];
  return m;
}

dng_vector_3::dng_vector_3() : dng_vector(3) {}

dng_vector_3::dng_vector_3(const dng_vector& v) : dng_vector(v) {
  if (v.Count() != 3) ThrowMatrixMath();
}

dng_vector_3::dng_vector_3(real64 a0, real64 a1, real64 a2) : dng_vector(3) {
  fData[0] = a0;
  fData[1] = a1;
  fData[2] = a2;
}

// Each entry is the dot product of a row of a with a column of b; for example, a 4 x 3 times a 3 x
// 3 gives a 4 x 3.
dng_matrix operator*(const dng_matrix& a, const dng_matrix& b) {
  if (a.IsEmpty() || b.IsEmpty() || a.Cols() != b.Rows()) ThrowMatrixMath();
  dng_matrix c(a.Rows(), b.Cols());
  for (uint32 i = 0; i < a.Rows(); ++i)
    for (uint32 j = 0; j < b.Cols(); ++j) {
      real64 s = 0.0;
      for (uint32 k = 0; k < a.Cols(); ++k) s += a[i][k] * b[k][j];
      c[i][j] = s;
    }
  return c;
}

dng_vector operator*(const dng_matrix& a, const dng_vector& v) {
  if (a.IsEmpty() || v.IsEmpty() || a.Cols() != v.Count()) ThrowMatrixMath();
  dng_vector c(a.Rows());
  for (uint32 i = 0; i < a.Rows(); ++i) {
    real64 s = 0.0;
    for (uint32 k = 0; k < a.Cols(); ++k) s += a[i][k] * v[k];
    c[i] = s;
  }
  return c;
}

dng_matrix operator*(real64 s, const dng_matrix& m) {
  dng_matrix c(m);
  c.Scale(s);
  return c;
}

dng_vector operator*(real64 s, const dng_vector& v) {
  dng_vector c(v);
  c.Scale(s);
  return c;
}

dng_matrix operator+(const dng_matrix& a, const dng_matrix& b) {
  if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) ThrowMatrixMath();
  dng_matrix c(a);
  for (uint32 i = 0; i < a.Rows(); ++i)
    for (uint32 j = 0; j < a.Cols(); ++j) c[i][j] += b[i][j];
  return c;
}

dng_vector operator+(const dng_vector& a, const dng_vector& b) {
  if (a.Count() != b.Count()) ThrowMatrixMath();
  dng_vector c(a);
  for (uint32 i = 0; i < a.Count(); ++i) c[i] += b[i];
  return c;
}

// An empty input returns an empty matrix directly, because constructing one with a size of 0 would
// throw.
dng_matrix Transpose(const dng_matrix& m) {
  if (m.IsEmpty()) return dng_matrix();
  dng_matrix t(m.Cols(), m.Rows());
  for (uint32 i = 0; i < m.Rows(); ++i)
    for (uint32 j = 0; j < m.Cols(); ++j) t[j][i] = m[i][j];
  return t;
}

namespace {

// Works on the augmented n x 2n array [m | I]. Each column is pivoted on its largest-magnitude
// row, normalised, and cleared from every other row, which leaves the inverse in the right half.
// For example, diag(2, 4) gives diag(0.5, 0.25).
dng_matrix InvertSquare(const dng_matrix& m) {
  const uint32 n = m.Rows();
  real64 a[kMaxColorPlanes][2 * kMaxColorPlanes] = {};
  for (uint32 i = 0; i < n; ++i) {
    for (uint32 j = 0; j < n; ++j) a[i][j] = m[i][j];
    a[i][n + i] = 1.0;
  }
  // Scale-aware singularity threshold.
  real64 largest = 0.0;
  for (uint32 i = 0; i < n; ++i)
    for (uint32 j = 0; j < n; ++j) largest = Max_real64(largest, std::fabs(m[i][j]));
  // The threshold scales with the largest entry, so singularity is judged relative to the matrix's
  // own magnitude. An all-zero matrix gets a threshold of 0 and fails at the first pivot.
  const real64 tiny = largest * 1.0e-15;
  for (uint32 col = 0; col < n; ++col) {
    uint32 pivot = col;
    for (uint32 i = col + 1; i < n; ++i)
      if (std::fabs(a[i][col]) > std::fabs(a[pivot][col])) pivot = i;
    // Written as a negated comparison so that a NaN pivot also throws.
    if (!(std::fabs(a[pivot][col]) > tiny)) ThrowMatrixMath("Singular matrix");
    if (pivot != col)
      for (uint32 j = 0; j < 2 * n; ++j) std::swap(a[pivot][j], a[col][j]);
    const real64 p = a[col][col];
    for (uint32 j = 0; j < 2 * n; ++j) a[col][j] /= p;
    for (uint32 i = 0; i < n; ++i) {
      if (i == col) continue;
      const real64 f = a[i][col];
      if (f == 0.0) continue;
      for (uint32 j = 0; j < 2 * n; ++j) a[i][j] -= f * a[col][j];
    }
  }
  dng_matrix r(n, n);
  for (uint32 i = 0; i < n; ++i)
    for (uint32 j = 0; j < n; ++j) r[i][j] = a[i][n + j];
  // Catches infinities or NaNs that got past the pivot test.
  for (uint32 i = 0; i < n; ++i)
    for (uint32 j = 0; j < n; ++j)
      if (!std::isfinite(r[i][j])) ThrowMatrixMath("Singular matrix");
  return r;
}

}  // namespace

// The result has the transposed shape. A 4 x 3 input forms the 3 x 3 product t * m, inverts it and
// multiplies by the 3 x 4 t, giving 3 x 4.
dng_matrix Invert(const dng_matrix& m) {
  if (m.IsEmpty()) ThrowMatrixMath();
  if (m.Rows() == m.Cols()) return InvertSquare(m);
  dng_matrix t = Transpose(m);
  if (m.Rows() > m.Cols()) return InvertSquare(t * m) * t;
  return t * InvertSquare(m * t);
}

real64 Dot(const dng_vector& a, const dng_vector& b) {
  if (a.Count() != b.Count()) ThrowMatrixMath();
  real64 s = 0.0;
  for (uint32 i = 0; i < a.Count(); ++i) s += a[i] * b[i];
  return s;
}
