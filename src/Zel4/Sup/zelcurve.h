// Transfer curves: a curve maps x to y (LookUp) and back (Invers). The base
// is the identity and stands, as DummyCurve, for "no curve". Curves that
// change (learned points, a reloaded table, a new parameter) tell the
// change subscribers: one global list for all curves, newest first.
//
// Threads: LookUp and Invers are called by the regulator and connection
// threads; derived curves guard their own data. The subscriber list is
// guarded: subscribing and firing may happen on any thread; callbacks run on
// the thread that fires, outside the list's lock.
#pragma once

class ZelCurve {
 public:
  ZelCurve() = default;
  virtual ~ZelCurve() = default;
  ZelCurve(const ZelCurve&) = delete;
  ZelCurve& operator=(const ZelCurve&) = delete;

  virtual double LookUp(double x) const { return x; }
  virtual double Invers(double y) const { return y; }
  // Learns one measured pair; the base learns nothing.
  virtual void Update(double x, double y) {
    (void)x;
    (void)y;
  }
  virtual bool IsCoherent() const { return true; }
  virtual bool IsBilinear() const { return true; }
  virtual double GetMinX() const { return -1e100; }
  virtual double GetMaxX() const { return 1e100; }

  // Change subscribers: callback(curve, context, n), n saying what changed
  // (0 reloaded, 1 learned, a parameter number, as the curve kind says).
  using Callback = void (*)(const ZelCurve& curve, void* context, int n);
  static void Subcribe(Callback callback, void* context);
  static void FireCurveChanged(const ZelCurve& curve, int n);

  // The identity curve, for "no curve".
  static ZelCurve DummyCurve;
};
