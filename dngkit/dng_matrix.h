// Small real matrices and vectors (at most 4 x 4) for colour and lens arithmetic.
#pragma once

#include "dngkit/dng_types.h"

class dng_matrix {
 public:
  dng_matrix() = default;
  // A rows x cols matrix of zeros; both 1 to kMaxColorPlanes (else dng_error_unknown).
  dng_matrix(uint32 rows, uint32 cols);

  void Clear();
  void SetIdentity(uint32 count);

  uint32 Rows() const { return fRows; }
  uint32 Cols() const { return fCols; }
  bool IsEmpty() const { return fRows == 0 || fCols == 0; }
  bool NotEmpty() const { return !IsEmpty(); }

  real64* operator[](uint32 row) { return fData[row]; }
  const real64* operator[](uint32 row) const { return fData[row]; }

  bool operator==(const dng_matrix& m) const;
  bool operator!=(const dng_matrix& m) const { return !(*this == m); }

  bool IsDiagonal() const;
  bool IsIdentity() const;
  real64 MaxEntry() const;
  real64 MinEntry() const;
  void Scale(real64 factor);
  // Rounds every entry to a multiple of 1 / factor.
  void Round(real64 factor);

 protected:
  uint32 fRows = 0;
  uint32 fCols = 0;
  real64 fData[kMaxColorPlanes][kMaxColorPlanes] = {};
};

class dng_matrix_3by3 : public dng_matrix {
 public:
  dng_matrix_3by3();
  explicit dng_matrix_3by3(const dng_matrix& m);  // must be 3 x 3
  dng_matrix_3by3(real64 a00, real64 a01, real64 a02, real64 a10, real64 a11, real64 a12, real64 a20,
                  real64 a21, real64 a22);
  // A diagonal matrix.
  dng_matrix_3by3(real64 a00, real64 a11, real64 a22);
};

class dng_matrix_4by3 : public dng_matrix {
 public:
  dng_matrix_4by3();
};

class dng_vector {
 public:
  dng_vector() = default;
  // count zeros; count 1 to kMaxColorPlanes (else dng_error_unknown).
  explicit dng_vector(uint32 count);

  void Clear();
  void SetIdentity(uint32 count);  // count ones
  uint32 Count() const { return fCount; }
  bool IsEmpty() const { return fCount == 0; }
  bool NotEmpty() const { return fCount != 0; }

  real64& operator[](uint32 index) { return fData[index]; }
  const real64& operator[](uint32 index) const { return fData[index]; }

  bool operator==(const dng_vector& v) const;
  bool operator!=(const dng_vector& v) const { return !(*this == v); }

  real64 MaxEntry() const;
  real64 MinEntry() const;
  void Scale(real64 factor);
  void Round(real64 factor);
  // The diagonal matrix holding this vector.
  dng_matrix AsDiagonal() const;

 protected:
  uint32 fCount = 0;
  real64 fData[kMaxColorPlanes] = {};
};

class dng_vector_3 : public dng_vector {
 public:
  dng_vector_3();
  explicit dng_vector_3(const dng_vector& v);  // must have 3 entries
  dng_vector_3(real64 a0, real64 a1, real64 a2);
};

// Products and sums; mismatched sizes throw dng_error_matrix_math.
dng_matrix operator*(const dng_matrix& a, const dng_matrix& b);
dng_vector operator*(const dng_matrix& a, const dng_vector& v);
dng_matrix operator*(real64 s, const dng_matrix& m);
dng_vector operator*(real64 s, const dng_vector& v);
dng_matrix operator+(const dng_matrix& a, const dng_matrix& b);
dng_vector operator+(const dng_vector& a, const dng_vector& b);

dng_matrix Transpose(const dng_matrix& m);
// The inverse of a square matrix (Gauss-Jordan with partial pivoting), or for a non-square matrix the
// pseudo-inverse (A^T A)^-1 A^T or A^T (A A^T)^-1. A singular matrix throws dng_error_matrix_math.
dng_matrix Invert(const dng_matrix& m);
real64 Dot(const dng_vector& a, const dng_vector& b);
