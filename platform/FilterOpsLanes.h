// The row kernels of the neighbourhood filters (FilterOps), written once for any vector width and compiled
// for each vector level; every call runs the variant of the level in force. Each computes, lane by lane,
// exactly the operations of the one-pixel form given with it, in that order, so every level gives the same
// bits. Rows are given by their first element and length; nothing is read or written beyond them unless a
// function says so.
#pragma once

#include <cstdint>

namespace filter_rows {

// Denominators of the deconvolution's ratio smaller than this in magnitude are replaced by 1.
constexpr float kRatioGuard = 1.0f / 131070.0f;

// acc[i] = acc[i] + k s[i]
void Accumulate(float* acc, const float* s, float k, int64_t n);
// The k taps (3 or 5) of one kernel row at once: a = acc[i]; a = a + taps[t] base[i + step t] for t = 0 ..
// k - 1 (step +1 or -1, so base[i + step (k - 1)] is read too); acc[i] = a.
void FusedTaps(int k, int step, float* acc, const float* base, const float* taps, int64_t n);
// ratio[i] = observed[i] / (|b| < kRatioGuard ? 1 : b) with b = blurred[i]
void Ratio(float* ratio, const float* observed, const float* blurred, int64_t n);
// out[i] = out[i] by[i]
void Multiply(float* out, const float* by, int64_t n);
// d = min(max(0.5 + amount (a[i] - t[i]), 0), 1); t[i] = d <= 0.5 ? 2 a[i] d : 1 - 2 (1 - a[i]) (1 - d)
void HardLight(float* t, const float* a, float amount, int64_t n);

// The disc bilateral filter's taps, with w = ws e^(c d^2) (the exponential of ExpNegFast):
//   Tap          d = q[i] - v[i], w as above; num[i] += w q[i]; den[i] += w
//   Weight       w[i] = ws e^(c d^2) with d = q[i] - v[i]
//   WeightedTap  num[i] += w[i] q[i]; den[i] += w[i]
//   ZeroTap      d = 0 - v[i]; den[i] += ws e^(c d^2)
//   Divide       out[i] = num[i] / den[i]
void BilateralTap(float* num, float* den, const float* v, const float* q, float ws, float c, int64_t n);
void BilateralWeight(float* w, const float* v, const float* q, float ws, float c, int64_t n);
void BilateralWeightedTap(float* num, float* den, const float* w, const float* q, int64_t n);
void BilateralZeroTap(float* den, const float* v, float ws, float c, int64_t n);
void Divide(float* out, const float* num, const float* den, int64_t n);

// The Wiener filter's window statistics in double precision:
//   ColumnSums    column i of rows[0 .. mh - 1]: s = 0 + v0, q = 0 + v0 v0, then s = s + vj, q = q + vj vj
//   AddRow        sums[i] = sums[i] + v, squares[i] = squares[i] + v v with v = s[i]
//   WindowStats   window x: m = 0 + sums[x], then m = m + sums[x + j] for j = 1 .. mw - 1, the same for the
//                 squares into v; then m / count and v / count - m m, or m r and v r - m m with r = 1 / count
//                 when count is a power of two (the same values)
//   Output        v = max(variance, nu) (variance unless it is below nu); out = mean + (v - nu) / v (s - mean)
//   Range         *lo and *hi folded with every s[i] as std::min and std::max fold them (a NaN is never
//                 taken unless a start is one); of two zeros either may stay
void WienerColumnSums(double* sums, double* squares, const float* const* rows, int mh, int64_t count);
void WienerAddRow(double* sums, double* squares, const float* s, int64_t count);
void WienerWindowStats(double* mean, double* variance, const double* sums, const double* squares, int mw,
                       double count, int64_t width);
void WienerOutput(float* out, const float* s, const double* mean, const double* variance, double nu,
                  int64_t width);
void Range(float* lo, float* hi, const float* s, int64_t count);

// The passes of the Richardson-Lucy deconvolution and the convolution over one row of a k x k kernel (k 3 or
// 5), every sum in a register: pixel x sums kernel[j k + t] rows[j][x + step (t - k/2)] over j, then t, from
// 0 (step -1 for the convolution and the ratio, +1 for the update), taps outside [0, width) adding nothing;
// then
//   kConvolve  out[x] = sum
//   kRatio     out[x] = observed[x] / (|sum| < kRatioGuard ? 1 : sum)
//   kUpdate    out[x] = out[x] sum (out is updated in place)
// finiteTaps: every tap of the kernel is finite, so the row's ends may add tap x 0 for the taps outside.
enum class RowPass { kConvolve, kRatio, kUpdate };
void KernelRow(RowPass pass, int k, bool finiteTaps, float* out, const float* observed, const float* const* rows,
               const float* kernel, int64_t width);

}  // namespace filter_rows
