// The colour-noise grid's vector kernels, each written once for any vector width and compiled for every
// vector level; the caller names the level (the one in force when its tile started).
#pragma once

#include <cstdint>

#include "platform/VectorLevel.h"

// The splat of one tile row into its row of the grid (`row`: the grid's cells of the row's grid y, at layer 0
// and column 0). Each pixel's value-axis position (v[x] - vmin) / sigmaR goes to position[x] (where the slice
// reads it again); its layer is that position plus 0.5 clamped to [0, top] (NaN to 0), truncated, plus 2, and
// its cell is at that layer (layer floats a layer apart) and at columnSplat[x] within it; layers[x] keeps the
// cell's offset. Then every pixel's value and a weight of one are added to its cell's two floats, the pixels of
// a cell in row order: the runs of columns that share a splat column (runStart[k] to runStart[k + 1] for the
// `runs` runs, runStart holding four more ends after the last) touch cells no other run touches, so four runs
// go side by side.
void ChromaSplatRow(VectorLevel level, const float* v, int64_t tw, float vmin, float sigmaR, float top,
                    int32_t layer, const int32_t* columnSplat, const int64_t* runStart, int64_t runs,
                    float* position, int32_t* layers, float* row);

// The blur of one tile's grid: gx x gy x gz cells of a value sum and a weight (x fastest, then y, then the
// value axis; a layer is gx * gy * 2 floats) from `grid` into `blurred`, x, y, then the value axis, two
// passes each of (before + 2 centre + after) / 4; cells on the outermost layer of any axis keep theirs,
// which are zero. `layers` holds nine layers of scratch, zero on entry (their outer cells stay so). Each
// layer of `grid` is cleared once it has been read. Stops between layers, `blurred` unfinished, once the
// job is cancelled.
void ChromaGridBlur(VectorLevel level, int64_t gx, int64_t gy, int64_t gz, float* grid, float* layers,
                    float* blurred);

// The slice of the pixels x .. end - 1 of one row, as many as whole vectors take (down to four lanes); the
// return value is the first pixel not done. `row` holds the pixels' value-axis positions and receives their
// results; `cells` is the grid's row y0 of the blurred grid and `dy` the distance of row y1 from it; column
// c has its lower cell at columnCell[c] in a grid row, its upper one right after it, and its x fraction
// columnAx[c]. Each pixel's lerps (x, y, then the value axis) and division are those of one pixel at a time.
int64_t ChromaSliceRow(VectorLevel level, const float* cells, int64_t dy, const float* columnAx,
                       const int32_t* columnCell, float* row, int64_t x, int64_t end, float ay, int64_t gz,
                       int64_t plane);
