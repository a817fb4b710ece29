// XY curves: transfer curves with equally spaced X points that regulators and
// calibrations learn from measured pairs.
//
// ZelXyCurve keeps every point as a small median filter whose filtered output
// is the point's Y, so that learning (Update) moves points smoothly and keeps
// the curve rising where it learned.
//
// Threads: the regulator looks up and learns (LookUp, Update); the curve
// saver (low job thread) and configuration read, resize and set points. All
// members take the curve's own short lock, so a reader never sees a point,
// the range or the point array half changed. Change subscribers are told
// outside that lock, on the calling thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Zel4/Sup/zelcurve.h"
#include "OS/locks.h"

class MedianFilter;

class XyCurve : public ZelCurve {
 public:
  XyCurve() = default;
  ~XyCurve() override = default;

  // New range (a maximum not above the minimum becomes minimum + 0.1); the
  // shape is kept. Base: nothing.
  virtual void SetRange(double min, double max, bool keepHistory) {
    (void)min;
    (void)max;
    (void)keepHistory;
  }
  virtual unsigned GetSize() const { return 0; }
  virtual void SetSize(unsigned n) { (void)n; }
  // Y of point i (filtered, or the last learned sample); base:
  // LookUp(i * GetStep()).
  virtual double GetPoint(unsigned i, bool filtered) const;
  virtual void SetPoint(unsigned i, double y, bool notify) {
    (void)i;
    (void)y;
    (void)notify;
  }
  // (GetMaxX - GetMinX) / (GetSize - 1).
  virtual double GetStep() const;
  virtual void SetFltBuf(unsigned k) { (void)k; }
  virtual unsigned GetFltBuf() const { return 0; }
  // A new curve of the same kind (owned by the caller).
  virtual XyCurve* Allocate(unsigned n, double minX, double maxX, double y0, double y1) const = 0;
};

class ZelXyCurve : public XyCurve {
 public:
  static constexpr unsigned kMinPoints = 3;

  // n points (at least 3) on the straight line from y0 to y1 (y1 at least
  // y0 + 0.1), each a median filter of window fltBuf (0 gives 1).
  ZelXyCurve(unsigned n, double minX, double maxX, double y0, double y1, unsigned fltBuf);
  ~ZelXyCurve() override;

  double LookUp(double x) const override;
  double Invers(double) const override { return -1.0; }   // not invertible
  // Learns the pair (x, y): moves the two points around x towards y and
  // keeps the points beyond them on the right side. An x below the minimum
  // or past the last point (or not a number) only tells the subscribers.
  void Update(double x, double y) override;
  bool IsCoherent() const override { return true; }
  bool IsBilinear() const override { return false; }
  double GetMinX() const override;
  double GetMaxX() const override;

  void SetRange(double min, double max, bool keepHistory) override;
  unsigned GetSize() const override;
  // At least 3 points; the new points lie on the old curve.
  void SetSize(unsigned n) override;
  // 0.0 outside the curve.
  double GetPoint(unsigned i, bool filtered) const override;
  // Resets point i to y; nothing outside the curve.
  void SetPoint(unsigned i, double y, bool notify) override;
  double GetStep() const override;
  // Every point's window becomes (k with its lowest bit cleared) + 1.
  void SetFltBuf(unsigned k) override;
  unsigned GetFltBuf() const override;
  // Same shape, this curve's filter window.
  XyCurve* Allocate(unsigned n, double minX, double maxX, double y0, double y1) const override;

 private:
  // Callers hold mLock.
  double Y(unsigned i) const;
  double StepLocked() const { return (mMax - mMin) / static_cast<double>(mPoints.size() - 1); }
  double LookUpLocked(double x) const;
  static std::vector<std::unique_ptr<MedianFilter>> MakePoints(unsigned n, unsigned window);

  mutable Mutex mLock;
  std::vector<std::unique_ptr<MedianFilter>> mPoints;
  double mMin;
  double mMax;
};
