// Trapezoid and triangle profiles, their synchronisation over n axes, and
// the two-slot segment queue.
#include "filters/pathplan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include "OS/locks.h"

namespace {

// Threshold below which a distance counts as no move and a change of the speed target counts as no
// change.
constexpr double kEps = std::numeric_limits<double>::epsilon();  // 2^-52

// NaN and both infinities fail isfinite, so zero, negative, NaN and infinite limits are all
// refused here.
bool Usable(double x) { return std::isfinite(x) && x > 0.0; }

}  // namespace

// ---------------------------------------------------------------- one axis

pp_settings* pp_init_settings(double a, double v) { return new pp_settings{a, v, 0.0, 0.0, 1}; }

pp_point* pp_init_trajectory() { return new pp_point{0.0, 0.0, 0.0}; }

// Pairs only with the two single-object allocators above, since it uses delete rather than
// delete[]; arrays from the _mm allocators go to pp_cleanup_mm.
void pp_cleanup(pp_settings* settings, pp_point* point) {
  delete settings;
  delete point;
}

int pp_interpol_path(pp_settings* s, pp_times* t, double t_start) {
  const double d = s->p1 - s->p0;
  // For a backward move a and v become negative, so v / a and d / v stay positive times and the
  // sampling functions add signed increments to p0.
  if (d < 0.0) {
    s->a = -std::fabs(s->a);
    s->v = -std::fabs(s->v);
  }
  t->t0 = t_start;
  // No distance, or limits that cannot move the axis: no motion.
  if (std::fabs(d) <= kEps || !Usable(std::fabs(s->a)) || !Usable(std::fabs(s->v))) {
    t->t1 = t->t2 = t->t3 = t->t0;
    return 0;
  }
  // Accelerating to v and braking from it takes 2 · v² / (2a); if that is shorter than the
  // distance, a cruise phase fits. Example: a = 2, v = 4, d = 10 gives 8 < 10, so t1 = t0 + 2, t2
  // = t0 + 2.5 and t3 = t0 + 4.5.
  if (2.0 * std::fabs(s->v * s->v / (2.0 * s->a)) < std::fabs(d)) {
    t->t1 = t->t0 + s->v / s->a;
    t->t2 = t->t0 + d / s->v;
    t->t3 = t->t1 + d / s->v;
  } else {
    // Triangle: the peak speed sqrt(a · d) replaces v in the settings, so sampling uses the speed
    // actually reached. a · d is positive because both carry the move's sign. Example: a = 2, d =
    // 4 gives v ≈ 2.83, t1 = t2 ≈ t0 + 1.41 and t3 ≈ t0 + 2.83.
    s->v = std::sqrt(s->a * d);
    if (s->a < 0.0) s->v = -s->v;
    t->t1 = t->t2 = t->t0 + s->v / s->a;
    t->t3 = t->t0 + 2.0 * s->v / s->a;
  }
  return 0;
}

// Samples the phases in order; each bound is inclusive, so a time exactly at t1 still counts as
// acceleration.
double pp_generate_point(const pp_settings* s, const pp_times* t, double time) {
  if (time <= t->t0) return s->p0;
  if (time <= t->t1) return s->p0 + s->a * (time - t->t0) * (time - t->t0) / 2.0;
  if (time <= t->t2) return s->p0 + s->a * (t->t1 - t->t0) * (t->t1 - t->t0) / 2.0 + s->v * (time - t->t1);
  // Braking is measured back from p1, so the sample lands exactly on p1 at t3 whatever rounding
  // the earlier phases carry.
  if (time <= t->t3) return s->p1 - s->a * (t->t3 - time) * (t->t3 - time) / 2.0;
  return s->p1;
}

int pp_generate_trajectory(const pp_settings* s, const pp_times* t, pp_point* p, double time) {
  if (time <= t->t0) {
    *p = {0.0, 0.0, s->p0};
  } else if (time <= t->t1) {
    *p = {s->a, s->a * (time - t->t0), pp_generate_point(s, t, time)};
  } else if (time <= t->t2) {
    *p = {0.0, s->v, pp_generate_point(s, t, time)};
  } else if (time <= t->t3) {
    // Unlike pp_generate_point, the braking position here is summed forward from t2 with u as the
    // time since t2.
    const double u = time - t->t2;
    p->acc = -s->a;
    p->vel = s->v - s->a * u;
    p->pos = s->p0 + s->a * (t->t1 - t->t0) * (t->t1 - t->t0) / 2.0 + s->v * (t->t2 - t->t1) + s->v * u -
             s->a * u * u / 2.0;
  } else {
    *p = {0.0, 0.0, s->p1};
  }
  return 0;
}

// ---------------------------------------------------------------- n axes

pp_settings* pp_init_settings_mm(int32_t n, double a, double v) {
  // Every record carries the count n, so the other _mm functions read it from s[0] and take no
  // count argument.
  if (n < 1) return nullptr;
  pp_settings* s = new pp_settings[static_cast<size_t>(n)];
  for (int32_t i = 0; i < n; ++i) s[i] = {a, v, 0.0, 0.0, n};
  return s;
}

pp_point* pp_init_trajectory_mm(int32_t n) {
  if (n < 1) return nullptr;
  pp_point* p = new pp_point[static_cast<size_t>(n)];
  for (int32_t i = 0; i < n; ++i) p[i] = {0.0, 0.0, 0.0};
  return p;
}

int pp_interpol_path_mm(pp_settings* s, pp_times* t, double t_start) {
  const int32_t n = s[0].n;
  // With one axis there is nothing to synchronise, so the single-axis planner is used directly.
  if (n <= 1) return pp_interpol_path(&s[0], t, t_start);
  int32_t k = 0;
  double dk = -1.0;
  for (int32_t i = 0; i < n; ++i) {
    const double d = std::fabs(s[i].p1 - s[i].p0);
    // The strict > keeps the first axis on ties, so that one becomes the leading axis k.
    if (d > dk) {
      dk = d;
      k = i;
    }
  }
  // All distances are zero: the other axes take axis 0's limits, and the plan of axis 0 below then
  // yields no motion.
  if (dk <= kEps) {
    for (int32_t i = 1; i < n; ++i) {
      s[i].a = s[0].a;
      s[i].v = s[0].v;
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      if (i == k) continue;
      // The limits of each other axis are multiplied by its distance divided by the leading
      // distance. Example: lead 10, axis 5 gives f = 0.5.
      const double f = std::fabs(s[i].p1 - s[i].p0) / dk;
      s[i].a *= f;
      s[i].v *= f;
    }
  }
  // pp_interpol_path sets the signs only for the axis it plans, so the signs of every other axis
  // are set here.
  for (int32_t i = 0; i < n; ++i) {
    if (s[i].p1 < s[i].p0) {
      s[i].a = -std::fabs(s[i].a);
      s[i].v = -std::fabs(s[i].v);
    }
  }
  // Only the leading axis is planned; its times are shared by every axis when sampling.
  return pp_interpol_path(&s[k], t, t_start);
}

int pp_generate_point_mm(const pp_settings* s, const pp_times* t, double* positions, double time) {
  for (int32_t i = 0; i < s[0].n; ++i) positions[i] = pp_generate_point(&s[i], t, time);
  return 0;
}

int pp_generate_trajectory_mm(const pp_settings* s, const pp_times* t, pp_point* points, double time) {
  int sum = 0;
  // Each single-axis call returns 0, so the sum is 0.
  for (int32_t i = 0; i < s[0].n; ++i) sum += pp_generate_trajectory(&s[i], t, &points[i], time);
  return sum;
}

void pp_cleanup_mm(pp_settings* s, pp_point* points) {
  delete[] s;
  delete[] points;
}

// ---------------------------------------------------------------- path_plan

path_plan::path_plan(int32_t count) : n(count), settings(pp_init_settings_mm(count, 0.0, 0.0)) {}

// Only the settings array is owned here; delete[] on the null points pointer does nothing.
path_plan::~path_plan() { pp_cleanup_mm(settings, nullptr); }

// Takes the global limit, lowered by the axis limit where one exists. Example: global 100, axis 40
// gives 40.
double path_plan::get_acc(const Path& path, int32_t i) {
  double a = path.GlobalAcc();
  double ax;
  if (path.AxisAcc(i, &ax)) a = std::min(a, ax);
  return a;
}

double path_plan::get_vel(const Path& path, int32_t i) {
  double v = path.GlobalVel();
  double vx;
  if (path.AxisVel(i, &vx)) v = std::min(v, vx);
  return v;
}

double path_plan::set_target(const path_plan& prev, const double* targets, const Path& path) {
  const double prevEnd = prev.times.t3;
  for (int32_t i = 0; i < n; ++i) {
    // Read before the writes below: when prev is this slot, its p1 still holds the old end, which
    // becomes the new start.
    const double start = prev.settings[i].p1;
    settings[i].p0 = start;
    settings[i].p1 = targets[i];
    settings[i].a = get_acc(path, i);
    settings[i].v = get_vel(path, i);
    // A target that is no number, or an axis that cannot move, stays put.
    if (!std::isfinite(targets[i]) || !Usable(settings[i].a) || !Usable(settings[i].v))
      settings[i].p1 = start;
  }
  // Chains the segment to prev's end. If every axis stays put, all four times equal prevEnd, which
  // add_target reads as no motion.
  pp_interpol_path_mm(settings, &times, prevEnd);
  return prevEnd;
}

void path_plan::getstep(double t, double* positions) const { pp_generate_point_mm(settings, &times, positions, t); }

// ---------------------------------------------------------------- path_data

void path_data::reset_startpos(const double* positions) {
  // With T and both ends at 0, both slots count as finished. Equal ends make add_target chain from
  // A, which is why the start goes into A.
  T = 0.0;
  A.times.t3 = 0.0;
  B.times.t3 = 0.0;
  for (int32_t i = 0; i < A.n; ++i) A.settings[i].p1 = positions[i];
}

int path_data::add_target(Path& path, const double* targets) {
  path_plan* slot;
  const path_plan* prev;
  // A still runs, so B is planned after A unless B also runs. Otherwise A is free and follows
  // whichever slot ends later. Example: A ends at 3, B at 5, T = 5.2 gives slot A after B.
  if (T < A.times.t3) {
    if (T < B.times.t3) return 0;  // both slots run: the queue is full
    slot = &B;
    prev = &A;
  } else {
    slot = &A;
    prev = B.times.t3 > A.times.t3 ? &B : &A;
  }
  const double prevEnd = slot->set_target(*prev, targets, path);
  // If the planner time ran past prev's end while idle, it is pulled back so the new segment
  // starts at its beginning. Example: prevEnd 5, T 7.3 gives T = 5.
  T = std::min(T, prevEnd);
  // The negated test also catches a NaN end. A slot without motion is marked finished at T and is
  // not counted as pending.
  if (!(slot->times.t3 > prevEnd)) {
    slot->times.t3 = T;
    return 0;
  }
  return 1;
}

void path_data::move_step(Path& path, int32_t ms, double* positions) {
  const double a3 = A.times.t3, b3 = B.times.t3;
  // Both slots are finished: hold the end positions of the slot that ends later.
  if (T >= a3 && T >= b3) {
    const path_plan& later = b3 > a3 ? B : A;
    for (int32_t i = 0; i < later.n; ++i) positions[i] = later.settings[i].p1;
    return;
  }
  // Run A when it is unfinished and either B is finished or A ends no later than B. Example: A
  // ends at 4, B at 7, T = 3 gives A.
  const bool runA = T < a3 && (T >= b3 || a3 <= b3);
  const path_plan& run = runA ? A : B;
  const double dt = ms / 1000.0;
  update_speed_factor(run, dt, path);
  // Planner time advances by the scaled interval. A factor of 0.5 plays the profile at half rate,
  // and 0 freezes it.
  T += dt * curFactor;
  run.getstep(T, positions);
  // The segment has just reached or passed its end, so one pending segment is removed from the
  // count.
  if (T >= run.times.t3) path.AddPending(-1);
}

void path_data::update_speed_factor(const path_plan& slot, double dt, const Path& path) {
  // A clear Move bit drives the factor towards 0, which stops the axes along their path.
  const double target = path.Move() ? path.Speed() / 100.0 : 0.0;
  if (std::fabs(target - tgtFactor) > kEps) {
    prevTgtFactor = tgtFactor;
    tgtFactor = target;
  }
  // The ramp runs only after the segment has started and while the gap is at least 0.001;
  // otherwise the factor jumps to the target.
  if (T > slot.times.t0 && std::fabs(curFactor - tgtFactor) >= 0.001) {
    // The rate grows with the square of the largest factor involved, with 0.25 as a floor so slow
    // factors still change. Example: acc 100, vel 100, m = 1 and dt = 0.001 give a step of 0.001,
    // so 1 to 0 takes 1000 ms.
    const double m = std::max({curFactor, 0.25, prevTgtFactor, tgtFactor});
    const double step = (path.GlobalAcc() / path.GlobalVel()) * m * m * dt;
    if (curFactor < tgtFactor)
      curFactor = std::min(curFactor + step, tgtFactor);
    else
      curFactor = std::max(curFactor - step, tgtFactor);
  } else {
    curFactor = tgtFactor;
  }
}

// ---------------------------------------------------------------- Path

Path::Path(int32_t count)
    : n(std::clamp<int32_t>(count, 1, 6)),
      flags(100u << kSpeedShift),
      axisLim(n >= 2 ? static_cast<size_t>(2 * n) : 0),
      data(n) {
  // Every axis limit starts at 100, the same as the global limits.
  for (auto& l : axisLim) l.store(100.0);
}

void Path::ResetStartPos(const double* positions) {
  std::lock_guard<Mutex> g(data.mx);
  data.reset_startpos(positions);
  // Empties the pending count while the Move and speed bits stay.
  flags.fetch_and(~kPendingMask, std::memory_order_acq_rel);
}

int Path::AddTargetPos(const double* targets) {
  std::lock_guard<Mutex> g(data.mx);
  const int r = data.add_target(*this, targets);
  if (r == 1) AddPending(1);
  return r;
}

void Path::MoveStep(int32_t ms, double* positions) {
  std::lock_guard<Mutex> g(data.mx);
  data.move_step(*this, ms, positions);
}

double Path::PlannerTime() {
  std::lock_guard<Mutex> g(data.mx);
  return data.T;
}

void Path::AddPending(int32_t delta) {
  uint32_t old = flags.load(std::memory_order_acquire);
  for (;;) {
    // The count stays within 0..3: two slots can never hold more.
    const int32_t c = std::clamp<int32_t>(static_cast<int32_t>((old & kPendingMask) >> kPendingShift) + delta, 0, 3);
    const uint32_t now = (old & ~kPendingMask) | (static_cast<uint32_t>(c) << kPendingShift);
    // On failure compare_exchange_weak reloads old, so the count is recomputed from the fresh word
    // and the other bits are kept.
    if (flags.compare_exchange_weak(old, now, std::memory_order_acq_rel)) return;
  }
}

void Path::SetMove(bool on) {
  if (on)
    flags.fetch_or(kMoveBit, std::memory_order_acq_rel);
  else
    flags.fetch_and(~kMoveBit, std::memory_order_acq_rel);
}

void Path::SetSpeed(int32_t percent) {
  // The 7-bit speed field holds up to 127, so every clamped percentage fits.
  const uint32_t p = static_cast<uint32_t>(std::clamp<int32_t>(percent, 0, 100));
  uint32_t old = flags.load(std::memory_order_acquire);
  // The empty body is intended: each failure refreshes old, and the speed bits are merged into it
  // again.
  while (!flags.compare_exchange_weak(old, (old & ~kSpeedMask) | (p << kSpeedShift), std::memory_order_acq_rel)) {
  }
}

bool Path::SetGlobalAcc(double a) {
  // A refused value leaves the stored limit unchanged.
  if (!Usable(a)) return false;
  gAcc.store(a, std::memory_order_release);
  return true;
}

bool Path::SetGlobalVel(double v) {
  if (!Usable(v)) return false;
  gVel.store(v, std::memory_order_release);
  return true;
}

bool Path::AxisAcc(int32_t i, double* a) const {
  if (axisLim.empty() || i < 0 || i >= n) return false;
  *a = axisLim[static_cast<size_t>(2 * i)].load(std::memory_order_acquire);
  return true;
}

bool Path::AxisVel(int32_t i, double* v) const {
  if (axisLim.empty() || i < 0 || i >= n) return false;
  *v = axisLim[static_cast<size_t>(2 * i + 1)].load(std::memory_order_acquire);
  return true;
}

bool Path::SetAxisAcc(int32_t i, double a) {
  if (axisLim.empty() || i < 0 || i >= n || !Usable(a)) return false;
  axisLim[static_cast<size_t>(2 * i)].store(a, std::memory_order_release);
  return true;
}

bool Path::SetAxisVel(int32_t i, double v) {
  if (axisLim.empty() || i < 0 || i >= n || !Usable(v)) return false;
  axisLim[static_cast<size_t>(2 * i + 1)].store(v, std::memory_order_release);
  return true;
}
