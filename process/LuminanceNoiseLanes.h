// The directional 3 x 3 smoothing's rows, written once for any vector width and compiled for each vector
// level; every call runs the variant of the level in force.
#pragma once

#include <cstdint>

// Smooths one row of `width` pixels into out: up, mid and down are the rows above, at and below it (the
// edge rows repeated by the caller), and a column beyond the row's ends repeats the nearest one. Each pixel
// takes the same operations in the same order whatever lanes hold it (whole vectors, then narrower ones down
// to one lane, the two edge columns one lane each), so every level gives the same bits.
void DirectionalSmoothRow(const float* up, const float* mid, const float* down, float* out, int64_t width,
                          float amount, float epsilon);
