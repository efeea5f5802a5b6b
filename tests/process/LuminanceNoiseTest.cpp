/*
 * Checks the first luminance noise stage: how strength maps to a smoothing amount and bilateral
 * size, and DirectionalSmooth3x3, which reads plane view 0 and writes view 3 of a
 * FloatPlaneContext and returns 0 on success. The smoothing is compared with a double-precision
 * reference over odd shapes, every vector level, NaN inputs, threads dropped or failing to start,
 * and fewer rows than threads. ReduceLuminanceNoiseStage1 is then run on a context's planes: no
 * strength leaves plane 0 untouched, each chain keeps flat planes flat and gives the same result
 * on fewer threads, and a missing scratch plane 4 returns −1.
 */
#include "process/LuminanceNoise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FaultPoints.h"
#include "platform/ParallelFor.h"
#include "platform/Processors.h"
#include "process/StageContextSupport.h"
#include "support/VectorLevels.h"

namespace {

// The smoothing computed plainly in double precision.
std::vector<float> ReferenceSmooth(const FloatPlaneContext& planes, int plane, float strength) {
  const int w = planes.width();
  const int h = planes.height();
  // Out-of-range coordinates clamp to the nearest edge, so border pixels repeat their edge values.
  auto px = [&](int x, int y) {
    return static_cast<double>(planes.at(plane, std::clamp(x, 0, w - 1), std::clamp(y, 0, h - 1)));
  };
  // Sorts five values and sums the middle three, dropping the smallest and largest; the vector is
  // taken by value, so the caller's list is left untouched.
  auto middle3 = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[1] + v[2] + v[3];
  };
  const double eps = 6.1038882e-05;
  std::vector<float> out(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double c = px(x, y), n = px(x, y - 1), s = px(x, y + 1), wv = px(x - 1, y), e = px(x + 1, y);
      const double nw = px(x - 1, y - 1), ne = px(x + 1, y - 1), sw = px(x - 1, y + 1), se = px(x + 1, y + 1);
      // p uses the plus-shaped neighbours with the centre and q the diagonal ones with the centre.
      const double p = middle3({n, wv, c, e, s});
      const double q = middle3({nw, ne, c, sw, se});
      // Weights 4, 2 and 1 over the centre, the plus mean and the diagonal mean, total 7; on a
      // flat value v this gives (4v + 2v + v) / 7 = v.
      const double ref = (4 * c + (2.0 / 3.0) * p + (1.0 / 3.0) * q) / 7.0;
      // Means of the two pixels across the centre in each of four directions: diagonal, vertical,
      // anti-diagonal, horizontal.
      const double m[4] = {(nw + se) / 2, (n + s) / 2, (ne + sw) / 2, (wv + e) / 2};
      double num = 0, den = 0;
      for (double mk : m) {
        // Each mean and the centre is weighted by its inverse distance from ref; eps keeps the
        // weight finite when the distance is zero.
        const double wk = 1.0 / (std::fabs(mk - ref) + eps);
        num += wk * mk;
        den += wk;
      }
      const double wc = 1.0 / (std::fabs(c - ref) + eps);
      num += wc * c;
      den += wc;
      // Strength above 1 counts as 1 and the result is floored at 0; e.g. strength 0.5 moves the
      // centre halfway toward the weighted mean.
      out[y * w + x] = static_cast<float>(std::max(0.0, c + std::min<double>(strength, 1.0) * (num / den - c)));
    }
  }
  return out;
}

TEST(LuminanceStage1Parameters, SmoothingAndBilateralSize) {
  struct Row { float s; float t; int k; };
  const Row rows[] = {{1.0f, 0.2954546f, 3}, {2.0f, 0.4409091f, 5}, {2.5f, 0.5136364f, 7}, {4.0f, 0.7318182f, 7},
                      {0.05f, 0.1572727f, 3}, {1.5f, 0.3681818f, 5}};
  for (const Row& row : rows) {
    // The smoothing amount grows with strength and the bilateral size steps from 3 to 5 to 7,
    // staying 7 at strength 4.
    EXPECT_NEAR(LuminanceStage1Smoothing(row.s), row.t, 1e-6) << row.s;
    EXPECT_EQ(LuminanceStage1BilateralSize(row.s), row.k) << row.s;
  }
}

TEST(DirectionalSmooth, SpotValues) {
  struct Row { const char* name; float strength; int x; int y; float expected; };
  const Row rows[] = {{"isolated pixel", 1.0f, 4, 4, 0.24999f},
                      {"isolated pixel", 0.5f, 4, 4, 0.625f},
                      {"right of a step", 1.0f, 5, 4, 0.93175f}};
  for (const Row& row : rows) {
    // All planes start at zero, so each case sets only its own shape in plane 0.
    FloatPlaneContext planes(9, 9);
    if (std::string(row.name) == "isolated pixel") {
      planes.at(0, 4, 4) = 1.0f;
    } else {
      for (int y = 0; y < 9; ++y)
        for (int x = 5; x < 9; ++x) planes.at(0, x, y) = 1.0f;
    }
    ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), row.strength), 0);
    EXPECT_NEAR(planes.at(3, row.x, row.y), row.expected, 1e-4) << row.name << " " << row.strength;
  }
}

TEST(DirectionalSmooth, MatchesPlainReferenceOnShapes) {
  struct Shape { int w; int h; float strength; };
  // Shapes include single rows and columns, one pixel, and strength 2, which the reference caps at
  // 1.
  const Shape shapes[] = {{31, 17, 1.0f}, {31, 17, 0.3f}, {1, 12, 0.8f}, {12, 1, 0.8f}, {1, 1, 1.0f}, {40, 3, 2.0f}};
  for (const Shape& shape : shapes) {
    FloatPlaneContext planes(shape.w, shape.h);
    planes.FillRandom(0, -0.2f, 1.0f, 7);
    const auto expected = ReferenceSmooth(planes, 0, shape.strength);
    ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), shape.strength), 0);
    for (int i = 0; i < shape.w * shape.h; ++i) {
      const float got = planes.at(3, i % shape.w, i / shape.w);
      EXPECT_NEAR(got, expected[i], 1e-4 * std::max(1.0f, std::fabs(expected[i]))) << shape.w << "x" << shape.h;
      // Inputs reach −0.2, but the output must never go below 0.
      EXPECT_GE(got, 0.0f);
    }
  }
}

// Every vector level gives the same bits, pixel for pixel, and near the plain reference: widths around the
// vector lengths (16 and 4 lanes) and the edge columns, with ties and signed zeros among the values. A pixel
// with a NaN among its nine neighbours (the edges repeated) is 0.
TEST(DirectionalSmooth, EveryVectorLevelGivesTheSameBits) {
  for (int w : {1, 2, 3, 5, 6, 7, 8, 9, 13, 17, 18, 21, 23, 64, 67}) {
    FloatPlaneContext planes(w, 9);
    planes.FillRandom(0, -0.2f, 1.0f, static_cast<unsigned>(w));
    // Makes a tie between neighbours and places +0 and −0 next to each other.
    planes.at(0, w / 2, 4) = planes.at(0, std::min(w / 2 + 1, w - 1), 4);
    planes.at(0, std::min(1, w - 1), 3) = 0.0f;
    planes.at(0, std::min(2, w - 1), 3) = -0.0f;
    for (float strength : {0.4f, 1.0f}) {
      const std::vector<float> reference = ReferenceSmooth(planes, 0, strength);
      const int nanX = std::max(w - 2, 0), nanY = 6;
      FloatPlaneContext withNan(w, 9);
      for (int y = 0; y < 9; ++y)
        for (int x = 0; x < w; ++x) withNan.at(0, x, y) = planes.at(0, x, y);
      // A NaN in row 6 near the right edge, so its neighbourhood reaches the edge columns.
      withNan.at(0, nanX, nanY) = std::nanf("");
      std::vector<float> first[2];
      AtEveryVectorLevel([&] {
        FloatPlaneContext* both[2] = {&planes, &withNan};
        for (int k = 0; k < 2; ++k) {
          both[k]->Fill(3, -1.0f);
          ASSERT_EQ(DirectionalSmooth3x3(both[k]->view(0), both[k]->view(3), strength), 0);
          const std::vector<float> got = both[k]->Copy(3);
          // The first level's output is kept and every later level must match it bit for bit.
          if (first[k].empty()) first[k] = got;
          ASSERT_EQ(std::memcmp(got.data(), first[k].data(), got.size() * sizeof(float)), 0) << w << " " << k;
          for (int y = 0; y < 9; ++y)
            for (int x = 0; x < w; ++x) {
              const float v = got[y * w + x];
              // Every pixel whose 3 × 3 neighbourhood holds the NaN must come out as exactly 0.
              if (k == 1 && std::abs(x - nanX) <= 1 && std::abs(y - nanY) <= 1) {
                EXPECT_EQ(v, 0.0f) << w << " " << x << "," << y;
              } else {
                const float r = reference[y * w + x];
                EXPECT_NEAR(v, r, 1e-4 * std::max(1.0f, std::fabs(r))) << w << " " << x << "," << y << " " << k;
              }
            }
        }
      });
    }
  }
}

TEST(DirectionalSmooth, ConstantPlaneIsUnchangedAndBandsDoNotMatter) {
  FloatPlaneContext planes(50, 41);
  planes.Fill(0, 0.37f);
  ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 1.0f), 0);
  // A constant plane must come back with exactly its value, with no rounding.
  EXPECT_EQ(planes.MaxDiff(3, std::vector<float>(50 * 41, 0.37f)), 0.0);

  planes.FillRandom(0, 0.0f, 1.0f, 9);
  ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 0.7f), 0);
  const auto all = planes.Copy(3);
  // With processor use reduced the rows are split over fewer threads, and the output must still be
  // identical.
  SetReduceProcessorUse(true);
  planes.Fill(3, 0.0f);
  ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 0.7f), 0);
  SetReduceProcessorUse(false);
  EXPECT_EQ(planes.Copy(3), all);
}

TEST(DirectionalSmooth, FewerRowsThanThreadsFallIntoTheLastBand) {
  // A single row gives fewer rows than threads, so that row must still be smoothed.
  FloatPlaneContext planes(25, 1);
  planes.FillRandom(0, 0.0f, 1.0f, 2);
  const auto expected = ReferenceSmooth(planes, 0, 1.0f);
  ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 1.0f), 0);
  EXPECT_LT(planes.MaxDiff(3, expected), 1e-4);
}

// A thread that cannot be started leaves its bands to the others: every row is smoothed, and the call
// succeeds on fewer threads.
TEST(DirectionalSmooth, AThreadThatCannotStartLeavesItsBandsToTheOthers) {
  if (StageThreadCount() < 3) GTEST_SKIP() << "needs at least three stage threads";
  FloatPlaneContext planes(64, 64);
  planes.FillRandom(0, 0.0f, 1.0f, 4);
  ASSERT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 1.0f), 0);
  const std::vector<float> expected = planes.Copy(3);
  for (int limit : {0, 1}) {
    // Thread starts are made to fail with limits 0 and 1; one failure must leave the output the
    // same as with every thread.
    const ScopedFault starts(FaultPoint::kThreadStart, limit);
    planes.Fill(3, -1.0f);
    EXPECT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 1.0f), 0) << limit;
    EXPECT_EQ(starts.failures(), 1) << limit;
    EXPECT_EQ(planes.Copy(3), expected) << limit;
  }
  // Once the fault scope ends, the smoothing must succeed normally again.
  EXPECT_EQ(DirectionalSmooth3x3(planes.view(0), planes.view(3), 1.0f), 0);
}

TEST(LuminanceStage1, NoStrengthChangesNothing) {
  // Zero and negative strength must return 0 and leave plane 0's pointer and values untouched.
  for (float s : {0.0f, -1.0f}) {
    FloatPlaneContext planes(20, 20);
    planes.FillRandom(0, 0.0f, 1.0f, 1);
    float* luma = planes.get()->mFloatPlanes[0];
    const auto before = planes.Copy(0);
    EXPECT_EQ(ReduceLuminanceNoiseStage1(planes.get(), 3200, s), 0);
    EXPECT_EQ(planes.get()->mFloatPlanes[0], luma);
    EXPECT_EQ(planes.MaxDiff(0, before), 0.0);
  }
}

// The three chains (low strength, higher strength, high ISO) keep a flat luma flat, reduce noise, and give
// the same result on fewer threads.
TEST(LuminanceStage1, ChainsSmoothNoiseKeepFlatPlanesAndIgnoreThreadCount) {
  struct Chain { int iso; float strength; };
  const Chain chains[] = {{3200, 1.0f}, {3200, 2.0f}, {9999, 2.0f}, {10000, 2.0f}, {12800, 1.44f}};
  for (const Chain& chain : chains) {
    FloatPlaneContext flat(90, 70);
    flat.Fill(0, 0.5f);
    // A flat luma at 0.5 must stay within 1e-4 of 0.5.
    ASSERT_EQ(ReduceLuminanceNoiseStage1(flat.get(), chain.iso, chain.strength), 0);
    EXPECT_LT(flat.MaxDiff(0, std::vector<float>(90 * 70, 0.5f)), 1e-4) << chain.iso << " " << chain.strength;

    std::vector<float> results[2];
    for (int pass = 0; pass < 2; ++pass) {
      // Pass 1 reduces processor use, so the two results compare full and reduced thread counts.
      SetReduceProcessorUse(pass == 1);
      FloatPlaneContext planes(90, 70);
      planes.FillRandom(0, 0.45f, 0.55f, 21);
      auto before = planes.Copy(0);
      ASSERT_EQ(ReduceLuminanceNoiseStage1(planes.get(), chain.iso, chain.strength), 0);
      double varBefore = 0, varAfter = 0;
      for (int i = 0; i < 90 * 70; ++i) {
        varBefore += (before[i] - 0.5) * (before[i] - 0.5);
        const float v = planes.at(0, i % 90, i / 90);
        varAfter += (v - 0.5) * (v - 0.5);
      }
      // Noise must fall: the summed squared deviation from 0.5 must drop by more than 20%.
      EXPECT_LT(varAfter, varBefore * 0.8) << chain.iso << " " << chain.strength;
      results[pass] = planes.Copy(0);
    }
    SetReduceProcessorUse(false);
    EXPECT_EQ(results[0], results[1]) << chain.iso << " " << chain.strength;
  }
}

TEST(LuminanceStage1, MissingScratchPlaneFails) {
  FloatPlaneContext planes(10, 10);
  float* scratch = planes.get()->mFloatPlanes[4];
  // Removing scratch plane 4 must make the stage return −1; the pointer is put back afterwards.
  planes.get()->mFloatPlanes[4] = nullptr;
  EXPECT_EQ(ReduceLuminanceNoiseStage1(planes.get(), 200, 1.0f), -1);
  planes.get()->mFloatPlanes[4] = scratch;
}

}  // namespace
