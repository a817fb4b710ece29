// What the Stov board's bring-up (stovio.cpp) and its safety hub
// (safety.cpp) make, each in the file that owns it. The bring-up and the hub
// call these in the order the board needs; each makes its objects once,
// and they live to the end of the process.
#pragma once

class Spi;

namespace stov {

// The SPI node managers of a loop: loop 1 ("Spi1") Horv (type 1) and Gosk
// (type 2); loop 2 ("Spi2") Fenk (4), Rulp (6), Kasp (5) and Luzk (7), in
// this order (spiboards.cpp).
void MakeSpiNodeManagers(Spi* loop, int loopNumber);
// The manager "Safety" of the hub (safety.cpp).
void MakeSafetyManager();
// The manager "Man" of the manipulators (manipulator.cpp).
void MakeManipulatorManager();
// The encoder and interrupt-input manager of the Stov FPGA's fast channels
// (fastio.cpp).
void MakeEncoderManager();

// Made by the hub as it is built: the purge supervision "PurgeStatus"
// (purge.cpp; only when the booth is not marked non-explosion-proof) and the
// main computer's connection watch (mcconn.cpp).
void MakePurgeStatus();
void MakeMcQalConnection();

}  // namespace stov
