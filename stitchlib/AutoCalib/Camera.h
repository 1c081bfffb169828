#pragma once
// Camera models: pixels <-> rays in the camera frame (z along the optical
// axis, x along image columns, y along rows). Pixels are (column, row) with no
// half-pixel offset. A point that cannot be imaged gives the pixel (-1, -1).
//
// Slot 1 (model ray) and slot 4 (model projection) carry each model's
// geometry; the others wrap them with a rigid transform:
//   toRay(pixel, R, t):         R r (R given), then + t (t given)
//   projection(point, R, t):    P - t (t given), then R (R given)
//   projection(point, R):       R P, R required
// Matrices of the wrong size end in OpenCV's exception. The models hold no
// mutable state; one model may serve many threads.

#include <opencv2/core.hpp>

template <typename T>
class Camera {
 public:
  virtual int toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                    cv::Point3_<T>& ray) const = 0;
  virtual int toRay(const cv::Point_<T>& pixel, cv::Point3_<T>& ray) const = 0;
  virtual void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                          const cv::Mat_<T>& t, cv::Point_<T>& pixel) const = 0;
  virtual void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                          cv::Point_<T>& pixel) const = 0;
  virtual void projection(const cv::Point3_<T>& point, cv::Point_<T>& pixel) const = 0;

 protected:
  // Models are values (kept in arrays, assigned); never deleted through here.
  ~Camera() = default;

  static bool isEmpty(const cv::Mat_<T>& m) { return m.empty(); }
  static cv::Mat_<T> column(const cv::Point3_<T>& p) {
    return (cv::Mat_<T>(3, 1) << p.x, p.y, p.z);
  }
  static cv::Point3_<T> point(const cv::Mat_<T>& m) {
    CV_Assert(m.total() == 3);
    return cv::Point3_<T>(m(0), m(1), m(2));
  }
  // Slot 0's rule around a model ray r.
  static cv::Point3_<T> rigidRay(const cv::Point3_<T>& r, const cv::Mat_<T>& R,
                                 const cv::Mat_<T>& t) {
    cv::Mat_<T> v = column(r);
    if (!isEmpty(R)) v = cv::Mat_<T>(R * v);
    if (!isEmpty(t)) v = cv::Mat_<T>(v + t);
    return point(v);
  }
  // Slot 2's rule: the point handed to the model projection.
  static cv::Point3_<T> rigidPoint(const cv::Point3_<T>& p, const cv::Mat_<T>& R,
                                   const cv::Mat_<T>& t) {
    cv::Mat_<T> v = column(p);
    if (!isEmpty(t)) v = cv::Mat_<T>(v - t);
    if (!isEmpty(R)) v = cv::Mat_<T>(R * v);
    return point(v);
  }
  // Slot 3's rule.
  static cv::Point3_<T> rotatedPoint(const cv::Point3_<T>& p, const cv::Mat_<T>& R) {
    return point(cv::Mat_<T>(R * column(p)));
  }
  static cv::Point_<T> outside() { return cv::Point_<T>(T(-1), T(-1)); }
};

// Slots 0, 2 and 3 by the rules above around Model's own slots 1 and 4,
// called without virtual dispatch so that a subclass's overrides of those do
// not leak in. A model ray that fails (result != 0) is passed on as it is,
// without R and t.
template <typename Model, typename T>
class CameraSlots : public Camera<T> {
 public:
  int toRay(const cv::Point_<T>& pixel, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
            cv::Point3_<T>& ray) const override {
    cv::Point3_<T> r;
    const int result = model().Model::toRay(pixel, r);
    ray = result == 0 ? this->rigidRay(r, R, t) : r;
    return result;
  }
  void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R, const cv::Mat_<T>& t,
                  cv::Point_<T>& pixel) const override {
    model().Model::projection(this->rigidPoint(point, R, t), pixel);
  }
  void projection(const cv::Point3_<T>& point, const cv::Mat_<T>& R,
                  cv::Point_<T>& pixel) const override {
    model().Model::projection(this->rotatedPoint(point, R), pixel);
  }

 protected:
  ~CameraSlots() = default;

 private:
  const Model& model() const { return static_cast<const Model&>(*this); }
};

