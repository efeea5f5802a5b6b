// The directional 3 x 3 smoothing's vector rows, written once for any vector width and compiled for each
// vector level; every call runs the variant of the level in force.
#pragma once

#include <cstdint>

// Smooths the columns from 1 on of one row (up, mid and down are the rows above, at and below it) while all
// of a column's neighbours lie inside the row, a whole vector of columns at a time (narrower vectors down to
// four columns at the end); returns the first column left. Every lane does the operations of the one-pixel
// form in its order, so the pixels are those of the one-pixel form bit for bit.
int64_t SmoothInteriorLanes(const float* up, const float* mid, const float* down, float* out, int64_t width,
                            float amount, float epsilon);
