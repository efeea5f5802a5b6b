#include "raw/LeastSquares.h"

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct SolverCase {
  const char* name;
  int n;
  std::vector<double> a;
  std::vector<double> b;
  std::vector<double> expected;
};

void PrintTo(const SolverCase& c, std::ostream* out) { *out << c.name; }

class SolveLeastSquaresKnown : public ::testing::TestWithParam<SolverCase> {};

TEST_P(SolveLeastSquaresKnown, SolvesAndLeavesInputsUnchanged) {
  const SolverCase& c = GetParam();
  const std::vector<double> a = c.a;
  const std::vector<double> b = c.b;
  std::vector<double> x(static_cast<size_t>(c.n), -12345.0);
  SolveLeastSquares(c.n, a.data(), b.data(), x.data());
  for (int i = 0; i < c.n; ++i) {
    EXPECT_NEAR(x[static_cast<size_t>(i)], c.expected[static_cast<size_t>(i)], 1e-12) << "x[" << i << "]";
  }
  EXPECT_EQ(a, c.a);
  EXPECT_EQ(b, c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Systems, SolveLeastSquaresKnown,
    ::testing::Values(
        SolverCase{"OneByOne", 1, {4.0}, {2.0}, {0.5}},
        SolverCase{"Diagonal", 3, {2, 0, 0, 0, 4, 0, 0, 0, 8}, {2, 2, 2}, {1.0, 0.5, 0.25}},
        // Needs a pivot swap: the first column's leading entry is zero.
        SolverCase{"ZeroLeadingEntry", 2, {0, 1, 1, 0}, {3, 7}, {7, 3}},
        SolverCase{"General3", 3, {2, 1, -1, -3, -1, 2, -2, 1, 2}, {8, -11, -3}, {2, 3, -1}},
        SolverCase{"Permutation4", 4, {0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0}, {4, 3, 1, 2},
                   {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<SolverCase>& info) { return std::string(info.param.name); });

TEST(SolveLeastSquares, LargerSystemsAreSolvedToo) {
  // Above the orders the fits use, the work storage comes from the heap; the result is the same kind.
  for (int n : {8, 9, 12, 40}) {
    std::vector<double> a(static_cast<size_t>(n * n));
    std::vector<double> expected(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      expected[static_cast<size_t>(i)] = (i % 5) - 2.0 + 0.25 * i;
      for (int j = 0; j < n; ++j) {
        // A permuted, diagonally dominant matrix: the pivots are found off the diagonal.
        const int column = (j + 3) % n;
        a[static_cast<size_t>(i * n + column)] = (i == j) ? 4.0 * n : static_cast<double>((i * 7 + j * 3) % 5) - 2.0;
      }
    }
    std::vector<double> b(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        b[static_cast<size_t>(i)] += a[static_cast<size_t>(i * n + j)] * expected[static_cast<size_t>(j)];
      }
    }
    std::vector<double> x(static_cast<size_t>(n), 0.0);
    SolveLeastSquares(n, a.data(), b.data(), x.data());
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(x[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-10) << "n " << n << " x[" << i << "]";
    }
  }
}

TEST(SolveLeastSquares, OrderZeroOrNegativeWritesNothing) {
  double a[1] = {1.0};
  double b[1] = {1.0};
  for (int n : {0, -1, -100}) {
    double x[2] = {7.0, 8.0};
    SolveLeastSquares(n, a, b, x);
    EXPECT_EQ(x[0], 7.0);
    EXPECT_EQ(x[1], 8.0);
  }
}

TEST(SolveLeastSquares, EqualMagnitudesTakeTheEarlierRowAsPivot) {
  // Column 0 holds 4 and -4. Both pivot choices solve the system, but they round differently: taking the
  // earlier row gives x0 = 0.10238095238095246, taking the later one 0.10238095238095238.
  const double a[4] = {4.0, 6.0 / 7.0, -4.0, 1.0 / 3.0};
  const double b[2] = {11.0 / 3.0, 6.0 / 7.0};
  double x[2] = {};
  SolveLeastSquares(2, a, b, x);
  EXPECT_EQ(x[0], 0.10238095238095246);
  EXPECT_EQ(x[1], 3.7999999999999998);
}

TEST(SolveLeastSquares, SingularSystemsGiveNonFiniteValues) {
  // All-zero matrix: every pivot is zero.
  {
    const double a[4] = {0, 0, 0, 0};
    const double b[2] = {1, 2};
    double x[2] = {};
    SolveLeastSquares(2, a, b, x);
    EXPECT_FALSE(std::isfinite(x[0]));
    EXPECT_FALSE(std::isfinite(x[1]));
  }
  // Rank-deficient: the second row is twice the first.
  {
    const double a[4] = {1, 2, 2, 4};
    const double b[2] = {1, 3};
    double x[2] = {};
    SolveLeastSquares(2, a, b, x);
    EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
  }
}

}  // namespace
