// Lens corrections recorded in the DNG for the reading application to apply: the maker note's vignetting
// model as a FixVignetteRadial opcode and its distortion model as a WarpRectilinear opcode.
#pragma once

class dng_host;
class dng_negative;
struct RawImageContext;

// Adds FixVignetteRadial and then WarpRectilinear to opcode list 3, as chosen. The vignette goes ahead of the
// warp in the same list: for demosaiced (LinearRaw) data list 2 and list 3 see the same linear image, so this
// is the order of applying them, while readers that decode lossy data through polynomial maps they expect in
// list 2 (LibRaw, RawTherapee) read a list 2 without them as an empty curve and render black.
//  - fixVignette: FixVignetteRadial from ctx.mVignetteModel (skipped when the context has no such model).
//  - warpDistortion / warpChromatic: WarpRectilinear from ctx.mDistortionModel (skipped when it has none):
//    both set, each plane's own coefficients; distortion only, plane 1's set in every plane; chromatic only
//    on a three-plane model, coefficients that move red and blue onto green and leave green in place.
// Both opcodes are optional (flag 1). Parameters that are not valid throw dng_error_bad_format; a failed
// allocation throws dng_error_memory.
void AddLensOpcodes(dng_host& host, dng_negative& negative, const RawImageContext& ctx, bool fixVignette,
                    bool warpDistortion, bool warpChromatic);
