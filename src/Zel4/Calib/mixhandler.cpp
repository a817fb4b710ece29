#include "Zel4/Calib/mixhandler.h"

#include "Zel4/Dev/Actuators/mixer.h"

int MixerHandler::ApplyValue(ZelDevice* device, double value, long time) {
  Mixer* mixer = Mixer::SafeCast(CalOwner(device));
  if (mixer == nullptr) return -1;
  double share;
  if (device == mixer->GetConnection(Mixer::kConnCompA, nullptr, nullptr))
    share = mixer->ShareA();
  else if (device == mixer->GetConnection(Mixer::kConnCompB, nullptr, nullptr))
    share = mixer->ShareB();
  else
    return -1;
  // A component outside the mix (ratio 0 for A, A alone for B) cannot be
  // reached through the total.
  if (!(share > 0.0)) return 0;
  // Mixers owned by mixers nest the handler chain; a loop of owners ends
  // here instead of exhausting the stack.
  static thread_local int depth = 0;
  if (depth >= kMaxDepth) return 0;
  ++depth;
  const bool ok = SetValue(mixer, value / share, time);
  --depth;
  return ok ? 1 : 0;
}
