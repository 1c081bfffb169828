/*
 * Converts between the angle of a ray and the value of its lens type's distortion polynomial,
 * using a table of quartic coefficients. coeffRow feeds getCoeff, the fov2Radius template and
 * radius2Fov alike. The inverse solves the quartic in closed form and uses getFov to decide which
 * root is acceptable, so a type's row and its field of view have to be changed together.
 */
#include "Lens.h"

#include <cmath>
#include <complex>

namespace vlq {

namespace {

constexpr double kDefaultFov = 236.0;

// Rows c0..c4; types without a row of their own use kDefaultRow.
constexpr double kRowA[5] = {-0.0004, 0.0192, -7.897e-06, -1.045e-07, -2.494e-09};
constexpr double kRowB[5] = {-0.0008, 0.018, -1.252e-05, -6.696e-08, -1.437e-09};
constexpr double kRowC[5] = {-0.0025, 0.0169, -3.679e-05, 6.7575e-07, -4.1093e-09};
constexpr double kRowD[5] = {0.0026, 0.0171, 1.219e-05, -2.7019e-07, -9.5596e-10};
constexpr double kRowE[5] = {0, 0.0166, -1.1297e-05, 1.3325e-07, -2.015e-09};
constexpr double kRowF[5] = {0, 0.0169, -1.8189e-05, 2.4828e-07, -2.6403e-09};
constexpr double kRowG[5] = {-0.0010317, 0.033102, -1.6306e-05, 1.3047e-07, -3.2436e-09};
constexpr double kRowH[5] = {-0.0028074, 0.024317, -5.045e-05, 1.1095e-06, -8.8568e-09};
constexpr double kDefaultRow[5] = {0.0007, 0.0183, 8.474e-06, -5.955e-07, 1.014e-09};

// Masking brings negative values into 0..255 as well: -1 becomes 255 and takes the defaults.
int lowByte(int lensType) { return lensType & 0xFF; }

}  // namespace

double Lens::getFov(int lensType) {
  switch (lowByte(lensType)) {
    case 1: return 220.0;
    case 2: return 210.0;
    case 6: return 211.0;
    case 8: return 220.0;
    case 9: return 210.0;
    case 10: return 200.3;
    case 11: return 214.0;
    case 12: return 200.0;
    case 13: return 210.0;
    default: return kDefaultFov;  // 3, 4, 5, 7 and unknown types
  }
}

// Types 1 and 2 share a row though their fields of view differ, 220 and 210. The pointer is to
// static storage and must not be freed.
const double* Lens::coeffRow(int lensType) {
  switch (lowByte(lensType)) {
    case 1:
    case 2: return kRowA;
    case 6: return kRowB;
    case 8: return kRowC;
    case 9: return kRowD;
    case 10: return kRowE;
    case 11: return kRowF;
    case 12: return kRowG;
    case 13: return kRowH;
    default: return kDefaultRow;
  }
}

void Lens::getCoeff(std::vector<double>& coeffs, int lensType) {
  const double* row = coeffRow(lensType);
  coeffs.clear();
  coeffs.resize(5);
  for (int i = 0; i < 5; ++i) coeffs[i] = row[i];
}

double Lens::fov2Radius(double angle, int lensType) {
  return vlq::fov2Radius<double>(angle, lensType);
}

double Lens::radius2Fov(float radius, int lensType) {
  using cd = std::complex<double>;
  const double* row = coeffRow(lensType);
  // Moving the radius into the constant term turns P(t) = radius into finding a zero of a quartic.
  // The later division by 4 * c4 relies on each row having a non-zero last coefficient.
  const double c0 = row[0] - radius;
  const double c1 = row[1], c2 = row[2], c3 = row[3], c4 = row[4];
  const double half = getFov(lensType) / 2.0;

  const double d0 = c2 * c2 - 3.0 * c3 * c1 + 12.0 * c4 * c0;
  const double d1 = 2.0 * c2 * c2 * c2 - 9.0 * c3 * c2 * c1 + 27.0 * c3 * c3 * c0 +
                    27.0 * c4 * c1 * c1 - 72.0 * c4 * c2 * c0;
  const double a = d1 / 54.0;
  const double b = d0 / 9.0;

  const cd s = std::sqrt(cd(a * a - b * b * b));
  const cd plus = a + s;
  const cd minus = a - s;
  // Of a + s and a - s the larger is kept, as the other may have cancelled to nearly 0 and d
  // divides by the cube root.
  const cd z = std::abs(plus) > std::abs(minus) ? plus : minus;
  const cd c = (z == cd(0.0)) ? cd(0.0) : std::exp(std::log(z) / 3.0);
  const cd d = (c == cd(0.0)) ? cd(0.0) : cd(b) / c;

  const cd omega = std::exp(cd(0.0, 2.0 * M_PI / 3.0));
  const cd y[2] = {c + d, omega * c + omega * omega * d};
  const double base = c3 * c3 - (8.0 / 3.0) * c4 * c2;
  const cd u0 = std::sqrt(base + 4.0 * c4 * y[0]);
  const cd u1 = std::sqrt(base + 4.0 * c4 * y[1]);
  // Two roots of the resolvent cubic are tried and the larger u is kept, since bigK divides by it.
  const int k = std::abs(u1) > std::abs(u0) ? 1 : 0;
  const cd u = k ? u1 : u0;

  cd bigK(0.0), bigJ(base);
  if (u != cd(0.0)) {
    bigK = (-2.0 * c3 * c3 * c3 - 16.0 * c4 * c4 * c1 + 8.0 * c4 * c3 * c2) / u;
    bigJ = 2.0 * c3 * c3 - (16.0 / 3.0) * c4 * c2 - 4.0 * c4 * y[k];
  }

  // Sign pairs (s1, s2) in the order (-,+), (+,-), (+,+), (-,-), (-,+).
  for (int p = 6; p >= 2; --p) {
    const double s1 = ((p / 2) % 2 == 0) ? 1.0 : -1.0;
    const double s2 = (p % 2 == 0) ? 1.0 : -1.0;
    const double t =
        (s1 * u.real() - c3 + s2 * std::sqrt(s1 * bigK + bigJ).real()) / (4.0 * c4);
    // The first candidate in range wins, so the order of the sign pairs decides when several roots
    // fit. NaN fails both comparisons and ends at -1.
    if (t >= 0.0 && t <= half) return t;
  }
  return -1.0;
}

}  // namespace vlq
