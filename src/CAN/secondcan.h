// The second CAN controller ("can1") and its two network LEDs (front LEDs 6
// and 7), handed out once: the first manager that asks (the pressure
// unit's, or the second DeviceNet network's) owns them, every later call
// gets null and its out-parameters stay untouched.
//
// Threads: any; the first call makes the controller under a lock.
#pragma once

#include "CAN/can.h"
#include "lib/util/sup/led.h"

// The factory's form, as the managers take it.
using CanControllerFactory = CAN_CONTROLLER* (*)(LED** led1, LED** led2);

CAN_CONTROLLER* SecondCanFactory(LED** led1, LED** led2);

// The controller the factory handed out (null before the first call).
CAN_CONTROLLER* SecondCanController();
