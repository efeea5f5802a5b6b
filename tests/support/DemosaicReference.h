// A plain, independent reading of the demosaic algorithm, for the tests and the benchmarks: each pass over
// one band (DemosaicBand), pixel by pixel in raster order, green rewritten in place, written with branches
// straight from the algorithm's description. Run as the stage runs its passes (RunDemosaicRoundsOnBands, one
// round a pass: DemosaicTestSupport.h), it gives the image the stage's passes must give to the bit.
#pragma once

#include "process/Demosaic.h"

namespace demosaic_test {

// The six passes, each a thread function over one band as the stage's passes are (the in-place green passes
// 2 and 3 read the band's seam copies of its neighbours' rows). Passes 4 to 6 read the plane, where the
// passes before them left every band's results.
void ReferencePass1A(const DemosaicBand& band);
void ReferencePass1B(const DemosaicBand& band);
void ReferencePass2(const DemosaicBand& band);
void ReferencePass3A(const DemosaicBand& band);
void ReferencePass3B(const DemosaicBand& band);
void ReferencePass4(const DemosaicBand& band);
void ReferencePass5(const DemosaicBand& band);
void ReferencePass6(const DemosaicBand& band);

}  // namespace demosaic_test
