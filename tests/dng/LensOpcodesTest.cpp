// Lens corrections as DNG opcodes: which opcodes the save stage adds for each choice, their coefficients,
// the chromatic-aberration fit, validity, and the stored form of the lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "dng/LensOpcodes.h"
#include "dngkit/dng_exceptions.h"
#include "dngkit/dng_host.h"
#include "dngkit/dng_negative.h"
#include "dngkit/dng_opcodes.h"
#include "dngkit/dng_stream.h"
#include "raw/MakerNote.h"
#include "raw/RawImageContext.h"

namespace {

// The same layout as the model's arrays: per plane, four radial and two tangential terms. This
// lets SetDistortion copy them with sizeof.
struct Coefficients {
  double radial[3][4];
  double tangential[3][2];
};

// A three-plane model with distortion and lateral colour in red and blue, and tangential terms in every
// plane so that each plane's set can be told apart.
const Coefficients kThreePlane = {
    {{1.002, -0.030, 0.011, 0.0010}, {1.000, -0.031, 0.012, 0.0000}, {0.997, -0.028, 0.009, -0.0010}},
    {{0.0010, -0.0020}, {0.0005, 0.0000}, {-0.0010, 0.0020}}};
// Only the first set matters for a one-plane model. The other two are zero.
const Coefficients kOnePlane = {
    {{0.99, -0.02, 0.004, 0.0002}, {0, 0, 0, 0}, {0, 0, 0, 0}}, {{0.0003, 0.0001}, {0, 0}, {0, 0}}};

class LensOpcodesTest : public ::testing::Test {
 protected:
  // Frees both models and nulls the pointers. Tests also call it between cases to reset ctx_, and
  // the call at test end is then harmless because free of null does nothing.
  void TearDown() override {
    std::free(ctx_.mDistortionModel);
    ctx_.mDistortionModel = nullptr;
    std::free(ctx_.mVignetteModel);
    ctx_.mVignetteModel = nullptr;
  }

  // Replaces any earlier distortion model. The projection is fixed at 1, and only the plane mode,
  // coefficients and centre vary.
  void SetDistortion(int planeMode, const Coefficients& c, double centerX = 0.47, double centerY = 0.53) {
    std::free(ctx_.mDistortionModel);
    ctx_.mDistortionModel = static_cast<LensDistortionModel*>(std::calloc(1, sizeof(LensDistortionModel)));
    ctx_.mDistortionModel->mPlaneMode = static_cast<uint8_t>(planeMode);
    ctx_.mDistortionModel->mProjection = 1;
    std::memcpy(ctx_.mDistortionModel->mRadialCoefficients, c.radial, sizeof(c.radial));
    std::memcpy(ctx_.mDistortionModel->mTangentialCoefficients, c.tangential, sizeof(c.tangential));
    ctx_.mDistortionModel->mCenterX = centerX;
    ctx_.mDistortionModel->mCenterY = centerY;
  }
  // Replaces any earlier vignette model with five fixed coefficients. The vignette test compares
  // the opcode against the values stored in ctx_.
  void SetVignette(double centerX = 0.45, double centerY = 0.55) {
    std::free(ctx_.mVignetteModel);
    ctx_.mVignetteModel = static_cast<VignetteModel*>(std::calloc(1, sizeof(VignetteModel)));
    const double k[5] = {0.31, -0.12, 0.05, -0.004, 0.0007};
    std::memcpy(ctx_.mVignetteModel->mCoefficients, k, sizeof(k));
    ctx_.mVignetteModel->mCenterX = centerX;
    ctx_.mVignetteModel->mCenterY = centerY;
  }

  // The warp comes last in list 3, after the vignette when there is one.
  const dng_opcode_WarpRectilinear& Warp() const {
    const dng_opcode_list& list = negative_->OpcodeList3();
    return static_cast<const dng_opcode_WarpRectilinear&>(list.Entry(list.Count() - 1));
  }
  // Valid only when a vignette opcode was added, since it then comes first in list 3.
  const dng_opcode_FixVignetteRadial& Vignette() const {
    return static_cast<const dng_opcode_FixVignetteRadial&>(negative_->OpcodeList3().Entry(0));
  }

  dng_host host_;
  // Declared after host_, so host_ is built first and can be passed to Make.
  std::unique_ptr<dng_negative> negative_ = dng_negative::Make(host_);
  RawImageContext ctx_;
};

// Radial terms are compared within the tolerance, because the chromatic fit computes them.
// Tangential terms are compared exactly.
void ExpectPlane(const dng_warp_params_rectilinear& params, uint32 plane, const double radial[4],
                 const double tangential[2], double tolerance = 0.0) {
  SCOPED_TRACE(::testing::Message() << "plane " << plane);
  ASSERT_EQ(params.fRadParams[plane].Count(), 4u);
  ASSERT_EQ(params.fTanParams[plane].Count(), 2u);
  for (uint32 i = 0; i < 4; ++i) EXPECT_NEAR(params.fRadParams[plane][i], radial[i], tolerance) << "kr" << i;
  for (uint32 i = 0; i < 2; ++i) EXPECT_EQ(params.fTanParams[plane][i], tangential[i]) << "kt" << i;
}

}  // namespace

TEST_F(LensOpcodesTest, OpcodesPresentForEachChoice) {
  struct Case {
    const char* name;
    bool vignetteModel, distortionModel;
    bool fixVignette, warpDistortion, warpChromatic;
    bool vignette, warp;  // the opcodes expected in list 3, the vignette first
  };
  // Check each case: a vignette opcode appears only with both fixVignette and a vignette model,
  // and a warp appears only with a warp flag and a distortion model.
  const Case cases[] = {
      {"nothing chosen", true, true, false, false, false, false, false},
      {"vignette and both warps", true, true, true, true, true, true, true},
      {"vignette chosen but no vignette model", false, true, true, true, false, false, true},
      {"vignette only", true, true, true, false, false, true, false},
      {"neither warp flag with a distortion model", false, true, false, false, false, false, false},
      {"distortion only", true, true, false, true, false, false, true},
      {"chromatic only", true, true, false, false, true, false, true},
      {"warps chosen but no distortion model", true, false, true, true, true, true, false},
      {"no models at all", false, false, true, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    negative_ = dng_negative::Make(host_);
    if (c.vignetteModel) SetVignette();
    if (c.distortionModel) SetDistortion(3, kThreePlane);
    AddLensOpcodes(host_, *negative_, ctx_, c.fixVignette, c.warpDistortion, c.warpChromatic);
    EXPECT_EQ(negative_->OpcodeList1().Count(), 0u);
    EXPECT_EQ(negative_->OpcodeList2().Count(), 0u);
    const dng_opcode_list& list3 = negative_->OpcodeList3();
    ASSERT_EQ(list3.Count(), (c.vignette ? 1u : 0u) + (c.warp ? 1u : 0u));
    if (c.vignette) {
      const dng_opcode& op = list3.Entry(0);
      EXPECT_EQ(op.OpcodeID(), static_cast<uint32>(dngOpcode_FixVignetteRadial));
      // Flag value 1 marks the opcode optional, which Optional() must agree with.
      EXPECT_EQ(op.Flags(), 1u);
      EXPECT_TRUE(op.Optional());
    }
    if (c.warp) {
      const dng_opcode& op = list3.Entry(list3.Count() - 1);
      // Opcode id 1 is WarpRectilinear in the DNG specification. It needs reader version 1.3.
      EXPECT_EQ(op.OpcodeID(), 1u);
      EXPECT_EQ(op.MinVersion(), static_cast<uint32>(dngVersion_1_3_0_0));
      EXPECT_EQ(op.Flags(), 1u);
    }
  }
}

TEST_F(LensOpcodesTest, VignetteOpcodeCarriesTheModel) {
  SetVignette(0.45, 0.55);
  AddLensOpcodes(host_, *negative_, ctx_, true, false, false);
  ASSERT_EQ(negative_->OpcodeList3().Count(), 1u);
  const dng_vignette_radial_params& p = Vignette().Params();
  ASSERT_EQ(p.fParams.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.fParams[i], ctx_.mVignetteModel->mCoefficients[i]) << "k" << i;
  EXPECT_EQ(p.fCenter.h, 0.45);
  EXPECT_EQ(p.fCenter.v, 0.55);
}

TEST_F(LensOpcodesTest, WarpCoefficientChoices) {
  const double identity[4] = {1, 0, 0, 0};
  const Coefficients& m = kThreePlane;
  // The fit adds the identity to the difference from plane 1. For kThreePlane, red kr0 =
  // 1+1.002-1.000 = 1.002 and kr1 = -0.030+0.031 = 0.001.
  double redFit[4], blueFit[4];
  for (int i = 0; i < 4; ++i) {
    redFit[i] = (i == 0 ? 1.0 : 0.0) + m.radial[0][i] - m.radial[1][i];
    blueFit[i] = (i == 0 ? 1.0 : 0.0) + m.radial[2][i] - m.radial[1][i];
  }
  struct PlaneExpectation {
    const double* radial;
    const double* tangential;
  };
  struct Case {
    const char* name;
    int planeMode;
    bool warpDistortion, warpChromatic;
    uint32 planes;
    PlaneExpectation expected[3];
    double tolerance;
  };
  const Case cases[] = {
      {"three planes, both flags: each plane's own set",
       3, true, true, 3,
       {{m.radial[0], m.tangential[0]}, {m.radial[1], m.tangential[1]}, {m.radial[2], m.tangential[2]}}, 0.0},
      {"three planes, distortion only: plane 1's set three times",
       3, true, false, 3,
       {{m.radial[1], m.tangential[1]}, {m.radial[1], m.tangential[1]}, {m.radial[1], m.tangential[1]}}, 0.0},
      {"three planes, chromatic only: differences to plane 1, plane 1 the identity",
       3, false, true, 3,
       {{redFit, m.tangential[0]}, {identity, m.tangential[1]}, {blueFit, m.tangential[2]}}, 1e-9},
      {"one plane, chromatic only: the single set as it is",
       1, false, true, 1, {{kOnePlane.radial[0], kOnePlane.tangential[0]}}, 0.0},
      {"one plane, distortion only", 1, true, false, 1, {{kOnePlane.radial[0], kOnePlane.tangential[0]}}, 0.0},
      {"one plane, both flags", 1, true, true, 1, {{kOnePlane.radial[0], kOnePlane.tangential[0]}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    negative_ = dng_negative::Make(host_);
    SetDistortion(c.planeMode, c.planeMode == 3 ? kThreePlane : kOnePlane, 0.47, 0.53);
    AddLensOpcodes(host_, *negative_, ctx_, false, c.warpDistortion, c.warpChromatic);
    ASSERT_EQ(negative_->OpcodeList3().Count(), 1u);
    const dng_warp_params_rectilinear& p = Warp().Params();
    ASSERT_EQ(p.fPlanes, c.planes);
    for (uint32 plane = 0; plane < c.planes; ++plane) {
      ExpectPlane(p, plane, c.expected[plane].radial, c.expected[plane].tangential, c.tolerance);
    }
    // The warp centre is passed through unchanged, as fractions of the image.
    EXPECT_EQ(p.fCenter.h, 0.47);
    EXPECT_EQ(p.fCenter.v, 0.53);
  }
}

TEST_F(LensOpcodesTest, ChromaticFitOfASmallRedScale) {
  // Only red differs from green, by a scale of 1.001. The fit gives red 1+1.001-1 = 1.001 and blue
  // 1+1-1 = 1.
  Coefficients c = {{{1.001, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 0, 0}}, {{0, 0}, {0, 0}, {0, 0}}};
  SetDistortion(3, c);
  AddLensOpcodes(host_, *negative_, ctx_, false, false, true);
  ASSERT_EQ(negative_->OpcodeList3().Count(), 1u);
  const dng_warp_params_rectilinear& p = Warp().Params();
  const double red[4] = {1.001, 0, 0, 0};
  const double identity[4] = {1, 0, 0, 0};
  const double noTangential[2] = {0, 0};
  ExpectPlane(p, 0, red, noTangential, 1e-12);
  ExpectPlane(p, 1, identity, noTangential, 0.0);
  ExpectPlane(p, 2, identity, noTangential, 1e-12);
}

TEST_F(LensOpcodesTest, InvalidModelsRaiseTheBadFormatError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int planeMode;
    double greenKr1;
    double centerX;
    bool fixVignette;
    double vignetteCenterX;
    bool warpChromatic;
  };
  // In each case warpDistortion is the opposite of warpChromatic. The fit case therefore runs
  // chromatic only, so the NaN in green's kr1 enters every fitted plane.
  const Case cases[] = {
      {"not-a-number coefficient", 3, nan, 0.5, false, 0.5, false},
      {"not-a-number coefficient in the fit", 3, nan, 0.5, false, 0.5, true},
      {"centre outside the image", 3, -0.03, 1.5, false, 0.5, false},
      {"plane count zero", 0, -0.03, 0.5, false, 0.5, false},
      {"plane count beyond the model's three sets", 4, -0.03, 0.5, false, 0.5, false},
      {"vignette centre outside the image", 1, -0.03, 0.5, true, -0.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    negative_ = dng_negative::Make(host_);
    Coefficients m = kThreePlane;
    m.radial[1][1] = c.greenKr1;
    SetDistortion(c.planeMode, m, c.centerX, 0.5);
    SetVignette(c.vignetteCenterX, 0.5);
    try {
      // Each invalid model must raise dng_error_bad_format. List 3 is checked afterwards and must
      // still be empty, so no opcode survives the error.
      AddLensOpcodes(host_, *negative_, ctx_, c.fixVignette, !c.warpChromatic, c.warpChromatic);
      ADD_FAILURE() << "no error";
    } catch (const dng_exception& e) {
      EXPECT_EQ(e.ErrorCode(), dng_error_bad_format);
    }
    EXPECT_EQ(negative_->OpcodeList3().Count(), 0u);
  }
}

TEST_F(LensOpcodesTest, StoredListsReadBackToTheSameCoefficients) {
  for (bool chromaticOnly : {false, true}) {
    SCOPED_TRACE(chromaticOnly ? "chromatic only" : "both warps");
    TearDown();
    negative_ = dng_negative::Make(host_);
    SetVignette();
    SetDistortion(3, kThreePlane);
    AddLensOpcodes(host_, *negative_, ctx_, true, !chromaticOnly, true);
    // Spooling an empty list gives no block.
    EXPECT_FALSE(negative_->OpcodeList2().Spool(host_));
    dng_opcode_list* list = &negative_->OpcodeList3();
    std::unique_ptr<dng_memory_block> block = list->Spool(host_);
    ASSERT_TRUE(block);
    // The stored form is big-endian: the count first.
    const uint8* bytes = block->Buffer_uint8();
    // The stored list begins with its opcode count, here 2 (vignette and warp), as a big-endian
    // 32-bit number.
    EXPECT_EQ(bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3], 2);
    dng_memory_stream stream(bytes, block->LogicalSize());
    dng_opcode_list back(list->Stage());
    // Parsing the spooled bytes into a list of the same stage must give back every opcode's id,
    // version, flags and parameters.
    back.Parse(host_, stream, block->LogicalSize());
    ASSERT_EQ(back.Count(), 2u);
    EXPECT_EQ(back.Entry(0).OpcodeID(), static_cast<uint32>(dngOpcode_FixVignetteRadial));
    for (uint32 i = 0; i < 2; ++i) {
      const dng_opcode& a = list->Entry(i);
      const dng_opcode& b = back.Entry(i);
      EXPECT_EQ(b.OpcodeID(), a.OpcodeID());
      EXPECT_EQ(b.MinVersion(), a.MinVersion());
      EXPECT_EQ(b.Flags(), 1u);
      if (a.OpcodeID() == dngOpcode_FixVignetteRadial) {
        const auto& pa = static_cast<const dng_opcode_FixVignetteRadial&>(a).Params();
        const auto& pb = static_cast<const dng_opcode_FixVignetteRadial&>(b).Params();
        EXPECT_EQ(pb.fParams, pa.fParams);
        EXPECT_EQ(pb.fCenter.h, pa.fCenter.h);
        EXPECT_EQ(pb.fCenter.v, pa.fCenter.v);
      } else {
        const auto& pa = static_cast<const dng_opcode_WarpRectilinear&>(a).Params();
        const auto& pb = static_cast<const dng_opcode_WarpRectilinear&>(b).Params();
        ASSERT_EQ(pb.fPlanes, 3u);
        for (uint32 p = 0; p < 3; ++p) {
          EXPECT_EQ(pb.fRadParams[p], pa.fRadParams[p]) << p;
          EXPECT_EQ(pb.fTanParams[p], pa.fTanParams[p]) << p;
        }
        EXPECT_EQ(pb.fCenter.h, pa.fCenter.h);
        EXPECT_EQ(pb.fCenter.v, pa.fCenter.v);
      }
    }
  }
}
