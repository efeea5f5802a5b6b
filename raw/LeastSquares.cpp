#include "raw/LeastSquares.h"

#include <cmath>
#include <cstdlib>
#include <limits>

void SolveLeastSquares(int n, const double* a, const double* b, double* x) {
  if (n <= 0) {
    return;
  }
  const size_t order = static_cast<size_t>(n);
  const size_t rowLength = order + 1;  // the n coefficients and the right-hand side

  // The fits of the converter solve orders 4 and 5: their work storage lives on the stack, so they cannot
  // fail. Larger systems take it from the heap.
  constexpr size_t kStackOrder = 8;
  double stackWork[(kStackOrder + 1) * (kStackOrder + 1)] = {};
  int stackIndex[kStackOrder] = {};
  double* heapWork = nullptr;
  int* heapIndex = nullptr;
  double* work = stackWork;
  int* index = stackIndex;
  if (order > kStackOrder) {
    heapWork = static_cast<double*>(calloc(rowLength * rowLength, sizeof(double)));
    heapIndex = static_cast<int*>(calloc(order, sizeof(int)));
    if (heapWork == nullptr || heapIndex == nullptr) {
      // No storage, no solution: x is still filled, with values that every caller's finiteness check
      // refuses.
      for (size_t i = 0; i < order; ++i) {
        x[i] = std::numeric_limits<double>::quiet_NaN();
      }
      free(heapIndex);
      free(heapWork);
      return;
    }
    work = heapWork;
    index = heapIndex;
  }

  for (size_t i = 0; i < order; ++i) {
    double* row = work + i * rowLength;
    for (size_t j = 0; j < order; ++j) {
      row[j] = a[i * order + j];
    }
    row[order] = b[i];
    index[i] = static_cast<int>(i);
  }

  for (size_t k = 0; k < order; ++k) {
    // Partial pivoting through the index table; strict comparison keeps the earliest of equal magnitudes.
    size_t pivot = k;
    double largest = std::fabs(work[static_cast<size_t>(index[k]) * rowLength + k]);
    for (size_t r = k + 1; r < order; ++r) {
      const double magnitude = std::fabs(work[static_cast<size_t>(index[r]) * rowLength + k]);
      if (magnitude > largest) {
        largest = magnitude;
        pivot = r;
      }
    }
    const int swapped = index[k];
    index[k] = index[pivot];
    index[pivot] = swapped;

    double* pivotRow = work + static_cast<size_t>(index[k]) * rowLength;
    const double p = pivotRow[k];
    for (size_t c = k + 1; c <= order; ++c) {
      pivotRow[c] /= p;
    }
    // Eliminate column k from every other row, above and below. Column k itself is never read again.
    for (size_t f = 0; f < order; ++f) {
      if (f == k) {
        continue;
      }
      double* row = work + static_cast<size_t>(index[f]) * rowLength;
      const double factor = row[k];
      for (size_t c = k + 1; c <= order; ++c) {
        row[c] -= factor * pivotRow[c];
      }
    }
  }

  for (size_t i = 0; i < order; ++i) {
    x[i] = work[static_cast<size_t>(index[i]) * rowLength + order];
  }
  free(heapIndex);
  free(heapWork);
}
