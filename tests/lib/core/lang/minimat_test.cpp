// The small vector and matrix library: inversion and products, also with
// the result written over an operand.
#include "lib/core/lang/minimat.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(MiniMat, InverseWithAZeroFirstPivot) {
  miniMat<double> m(3, 3);
  const double in[3][3] = {{0, 2, 1}, {1, 1, 0}, {3, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = in[i][j];
  const miniMat<double> r = inv(m);
  // m x r is the identity.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[i][k] * r[k][j];
      EXPECT_NEAR(s, i == j ? 1 : 0, 1e-12) << i << "," << j;
    }
  }
}

TEST(MiniMat, ProductsAndInPlaceUse) {
  miniVec<double> v(6);
  for (size_t i = 0; i < 6; ++i) v[i] = 1.5 * static_cast<double>(i) - 2;
  const miniMat<double> id = identity<double>(6, 6);
  miniVec<double> w;
  w = MatMulXpr<double, miniVec<double>>(id, v);
  ASSERT_EQ(w.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(w[i], v[i]);
  // A swap matrix applied in place: each element comes from the old vector.
  miniMat<double> swap(2, 2);
  swap[0][1] = swap[1][0] = 1;
  miniVec<double> x(2);
  x[0] = 1;
  x[1] = 2;
  x = MatMulXpr<double, miniVec<double>>(swap, x);
  EXPECT_EQ(x[0], 2);
  EXPECT_EQ(x[1], 1);
  x += VecMulXpr<miniVec<double>, double>(x, 2.0);
  EXPECT_EQ(x[0], 6);
  x *= 0.5;
  EXPECT_EQ(x[1], 1.5);
}

}  // namespace
