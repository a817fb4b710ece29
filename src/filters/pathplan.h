// Path planning for n synchronised axes: every segment is a point-to-point
// move with a symmetric trapezoidal velocity profile (a triangle when the
// cruise speed is not reached); all axes of a segment start and end
// together, the axis with the longest distance setting the timing. Two
// segment slots let the next segment be planned while one runs, and a speed
// override (0 to 100 %) scales the planner's time through a ramp.
//
// Layers from the bottom: the one-axis functions pp_*, their multi-axis
// forms pp_*_mm, the segment planner path_plan, the two-slot queue
// path_data and the public Path used by the interpolation axes.
//
// Threads: Path's operations may be called from any thread; each takes the
// path's mutex for its whole duration (the regulator thread calls MoveStep
// and ResetStartPos, writers of set positions call AddTargetPos). The flag
// word (Move bit, speed, pending count) is one atomic word.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include "OS/locks.h"

// Profile settings of one axis: acceleration, velocity, start and end
// position, and the number of axes of the array the record belongs to.
struct pp_settings {
  double a;
  double v;
  double p0;
  double p1;
  int32_t n;
};

// Profile times in s: start, end of acceleration, start of deceleration, end.
struct pp_times {
  double t0;
  double t1;
  double t2;
  double t3;
};

// One sample of a profile.
struct pp_point {
  double acc;
  double vel;
  double pos;
};

// ---- one axis
pp_settings* pp_init_settings(double a, double v);
pp_point* pp_init_trajectory();
void pp_cleanup(pp_settings* settings, pp_point* point);
// Plans the axis from p0 to p1 starting at t_start; a and v take the sign
// of the move. An acceleration or velocity that is not a finite number
// above 0 plans no motion (every time t_start). Returns 0.
int pp_interpol_path(pp_settings* s, pp_times* t, double t_start);
double pp_generate_point(const pp_settings* s, const pp_times* t, double time);
int pp_generate_trajectory(const pp_settings* s, const pp_times* t, pp_point* p, double time);

// ---- n axes (arrays of n records; the count is taken from s[0].n)
pp_settings* pp_init_settings_mm(int32_t n, double a, double v);
pp_point* pp_init_trajectory_mm(int32_t n);
// Scales every axis to the leading one (the first with the greatest
// distance) and plans that one; its times serve all axes. Returns 0.
int pp_interpol_path_mm(pp_settings* s, pp_times* t, double t_start);
int pp_generate_point_mm(const pp_settings* s, const pp_times* t, double* positions, double time);
int pp_generate_trajectory_mm(const pp_settings* s, const pp_times* t, pp_point* points, double time);
void pp_cleanup_mm(pp_settings* s, pp_point* points);

class Path;

// One segment of n axes.
class path_plan {
 public:
  explicit path_plan(int32_t n);
  ~path_plan();
  path_plan(const path_plan&) = delete;
  path_plan& operator=(const path_plan&) = delete;

  static double get_acc(const Path& path, int32_t i);
  static double get_vel(const Path& path, int32_t i);
  // Plans this slot as the continuation of prev (which may be this slot)
  // towards targets; returns prev's end time before planning.
  double set_target(const path_plan& prev, const double* targets, const Path& path);
  // Samples all axes at time t into positions (n values).
  void getstep(double t, double* positions) const;

  int32_t n;
  pp_settings* settings;
  pp_times times{0.0, 0.0, 0.0, 0.0};
};

// The two-slot queue and the planner time.
class path_data {
 public:
  explicit path_data(int32_t n) : A(n), B(n) {}

  void reset_startpos(const double* positions);
  // 1 when a segment was queued; 0 when the queue is full or the target
  // means no motion.
  int add_target(Path& path, const double* targets);
  void move_step(Path& path, int32_t ms, double* positions);
  void update_speed_factor(const path_plan& slot, double dt, const Path& path);

  Mutex mx;
  path_plan A;
  path_plan B;
  double T = 0.0;
  double curFactor = 1.0;
  double tgtFactor = 1.0;
  double prevTgtFactor = 1.0;
};

class Path {
 public:
  static constexpr uint32_t kPendingShift = 30;
  static constexpr uint32_t kPendingMask = 3u << kPendingShift;
  static constexpr uint32_t kMoveBit = 1u << 28;
  static constexpr uint32_t kSpeedShift = 21;
  static constexpr uint32_t kSpeedMask = 0x7Fu << kSpeedShift;

  // n axes, 1 to 6; limits 100 each, speed 100 %, Move clear, nothing pending.
  explicit Path(int32_t n);

  // Positions of all axes; the next target starts there. Clears the
  // pending count.
  void ResetStartPos(const double* positions);
  // Queues one segment (see path_data::add_target); on success the pending
  // count grows by one.
  int AddTargetPos(const double* targets);
  // Advances the planner by ms and samples the reference positions.
  void MoveStep(int32_t ms, double* positions);

  int32_t Axes() const { return n; }
  uint32_t Flags() const { return flags.load(std::memory_order_acquire); }
  bool Move() const { return (Flags() & kMoveBit) != 0; }
  void SetMove(bool on);
  // Speed percentage 0 to 100.
  int32_t Speed() const { return static_cast<int32_t>((Flags() & kSpeedMask) >> kSpeedShift); }
  // Stores the percentage cut to 0..100.
  void SetSpeed(int32_t percent);
  int32_t Pending() const { return static_cast<int32_t>((Flags() & kPendingMask) >> kPendingShift); }

  // Limits must be finite and above 0; false (nothing changed) otherwise.
  // Axis limits exist for n >= 2 only (i from 0 to n - 1).
  double GlobalAcc() const { return gAcc.load(std::memory_order_acquire); }
  double GlobalVel() const { return gVel.load(std::memory_order_acquire); }
  bool SetGlobalAcc(double a);
  bool SetGlobalVel(double v);
  bool AxisAcc(int32_t i, double* a) const;
  bool AxisVel(int32_t i, double* v) const;
  bool SetAxisAcc(int32_t i, double a);
  bool SetAxisVel(int32_t i, double v);

  // The planner time in s (for tests and tools).
  double PlannerTime();

 private:
  friend class path_data;
  friend class path_plan;
  void AddPending(int32_t delta);

  const int32_t n;
  std::atomic<uint32_t> flags;
  std::atomic<double> gAcc{100.0};
  std::atomic<double> gVel{100.0};
  // Per-axis (acceleration, velocity) for n >= 2.
  std::vector<std::atomic<double>> axisLim;
  path_data data;
};
