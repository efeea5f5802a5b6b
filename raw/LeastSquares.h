// The small dense linear solver of the least-squares fits (vignetting polynomial, warp coefficients).
#pragma once

// Solves the n x n system a x = b by Gauss-Jordan elimination with partial pivoting on a private copy.
// `a` holds the matrix row by row (element (i, j) at i * n + j), `b` the n right-hand sides; both are only
// read. `x` receives the n solution values. With n <= 0 nothing is written. There is no singularity test:
// a zero pivot divides by zero and the affected solution values become infinite or not-a-number. Orders up
// to 8 need no allocation; should a larger system find no work storage, x is filled with not-a-number.
void SolveLeastSquares(int n, const double* a, const double* b, double* x);
