#pragma once
// Builds gyro files byte by byte: 8-byte little-endian integers and doubles.

#include <cstdint>
#include <cstring>
#include <string>

namespace gyro_test {

class GyroFileBuilder {
 public:
  GyroFileBuilder& int64(int64_t v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits);
  }
  GyroFileBuilder& real(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put(bits);
  }
  // Gyroscope x, y, z then accelerometer x, y, z.
  GyroFileBuilder& values(double gx, double gy, double gz, double ax, double ay, double az) {
    return real(gx).real(gy).real(gz).real(ax).real(ay).real(az);
  }
  // One version-2 record with a single marker.
  GyroFileBuilder& record2(double t, double gx, double gy, double gz, double ax, double ay,
                           double az) {
    return int64(-1).real(t).values(gx, gy, gz, ax, ay, az);
  }
  const std::string& bytes() const { return data; }

 private:
  GyroFileBuilder& put(uint64_t bits) {
    for (int i = 0; i < 8; ++i) {
      data.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
    }
    return *this;
  }
  std::string data;
};

}  // namespace gyro_test
