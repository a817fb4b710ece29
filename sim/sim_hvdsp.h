// The program of the simulated high-voltage board's DSP (board type 32), as
// the responder of the simulated DSP (sim_dsp.h). It answers every telegram
// type of the board:
//   2   alive: word 1 + 1
//   3   command: the set point (word 1) is taken, the actual value follows
//       it by 1/8 of the difference per command telegram (first order);
//       answered with an actual telegram (type 4): 1 output (half the
//       actual Q15), 2 status (bit 15 while the set point or the actual
//       value is above 0, plus forced bits), 3 status2 (bit 14 while
//       ramping, bit 12 while the command's bit 13 is set, plus forced
//       bits), 4 set point echo, 5 actual voltage (actual Q15 x 4095 /
//       32767), 6 actual current (a quarter of word 5), 7 current peak
//       (cleared by command bit 14), 8-10 slope (0)
//   5/7/9/11/14  parameter sets: kept and echoed
//   6/8/10/12/15 parameter gets: the words last set with type - 1; the
//       limits in force of type 6 (words 1 to 6) are those of the sets 7
//       and 9 interpolated for the set point (HvLimitInForce)
//   13  analog inputs: fifteen raw words (settable)
//   16  trace buffer: seven (current, voltage) pairs from a running
//       counter n: current n, voltage 2n (15 bits)
//   17  echoed; 18: words 1..15 in reverse order
// Control verb "hvdsp":
//   hvdsp state                    -> "ok set <w> actual <w> status <w> <w> cmd <w>" (hex)
//   hvdsp anin <1..15> <raw>       -> "ok"
//   hvdsp status <status> <status2>   forced bits (hex) -> "ok"
//   hvdsp fault <type> <none|wrongtype|silent>
//       that type is answered with type + 1, or with 0xFFFF words -> "ok"
//   hvdsp mode <answer|silent|badcrc|wrongtype>   the whole DSP (sim_dsp.h) -> "ok"
#pragma once

#include <cstdint>

namespace zelplat {

// The DSP's limit in force for a set point (all Q15 words): the value at
// 30 kV up to 30 kV, then linear towards the value at 90 kV; the voltage
// full scale is 120 kV, so 30 kV is Q15 8191 and 60 kV is 16383.
inline uint16_t HvLimitInForce(uint16_t q30, uint16_t q90, int32_t setPoint) {
  constexpr int32_t k30 = 8191, k60 = 16383;
  if (setPoint <= k30) return q30;
  int32_t const a = static_cast<int16_t>(q30), b = static_cast<int16_t>(q90);
  return static_cast<uint16_t>(a + (b - a) * (setPoint - k30) / k60);
}

// Makes the model the DSP's responder when boardType is 32 and adds the
// verb; call after SimInstallDsp (which clears the responder). Resets the
// model's state.
void SimInstallHvDsp(int boardType);

}  // namespace zelplat
