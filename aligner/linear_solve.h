// Small symmetric positive definite systems, as least-squares fits give them.
#pragma once

#include <cmath>

// Solves matrix * solution = right by Cholesky; false when the matrix is not
// positive definite (the fit's parameters are not all determined).
template <int N>
bool SolveSymmetric(const double (&matrix)[N][N], const double (&right)[N], double (&solution)[N]) {
  double lower[N][N] = {};
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = matrix[i][j];
      for (int k = 0; k < j; ++k) sum -= lower[i][k] * lower[j][k];
      if (i == j) {
        if (!(sum > 0)) return false;
        lower[i][i] = std::sqrt(sum);
      } else {
        lower[i][j] = sum / lower[j][j];
      }
    }
  }
  double middle[N];
  for (int i = 0; i < N; ++i) {
    double sum = right[i];
    for (int k = 0; k < i; ++k) sum -= lower[i][k] * middle[k];
    middle[i] = sum / lower[i][i];
  }
  for (int i = N - 1; i >= 0; --i) {
    double sum = middle[i];
    for (int k = i + 1; k < N; ++k) sum -= lower[k][i] * solution[k];
    solution[i] = sum / lower[i][i];
  }
  return true;
}
