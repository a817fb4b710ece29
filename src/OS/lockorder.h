// The one lock order of the program.
//
// A thread that holds several ranked mutexes took them in rising rank: it
// never waits for a mutex whose rank is at or below the highest rank it
// holds (taking a recursive mutex it already holds again is allowed). Two
// ranks nest in themselves: an output's apply lock under that of the device
// driving it, a DeviceNet connection's under the connection that reaches it
// (their order among themselves is not checked).
// The field bus comes first: its locks are held while application objects
// write devices.
//
//   QAL-over-DeviceNet connection state (held across a connection attempt)
//   < file object client pool (the pooled explicit connections)
//   < file object client connection (its connect, close and each request)
//   < file object client directory cache
//   < DeviceNet object tree (lookups, inserts, removals of objects; taken
//     before the class lock, as CONNECTION_C::Guard takes both)
//   < DeviceNet connection class (creation, deletion, the walk over the
//     connections)
//   < DeviceNet connection (one connection's state; consumed and produced
//     data of application objects pass under it)
//   < DeviceNet stream (a data stream's buffers, bound to a connection)
//
// Then the regulator cycle's nesting:
//
//   regulation list (the pass walks the regulators under it)
//   < regulator apply (a regulator's set points put in force; its step lock
//     is taken under it)
//   < regulator step (each regulator's loop state, held around its step)
//   < apply (an output's values put on the hardware, in order)
//   < trigger ring (a timed output's ring of set points)
//   < port (a board port's register word)
//
// A mutex without a rank (the default) is a leaf or a lock off the cycle's
// path; it is not checked. Ranks leave gaps so that a lock can be put
// between two others without renumbering.
//
// Checking: a build without NDEBUG checks every take of a ranked mutex and
// stops the program with a message naming both mutexes' ranks when the order
// is broken. Tests turn the check on in any build (LockOrderCheck).
// Any thread may call these.
#pragma once

#include <cstdint>

enum class LockRank : uint8_t {
  None = 0,
  QalDnState = 1,
  FobjPool = 2,
  FobjConnection = 3,
  FobjDirectory = 4,
  DnTree = 5,
  DnConnClass = 6,
  DnConnection = 7,
  DnStream = 8,
  RegulationList = 10,
  RegulatorApply = 15,
  RegulatorStep = 20,
  Apply = 25,
  TriggerRing = 30,
  Port = 40,
};

// The rank's name for messages ("regulator step"); "unranked" for None.
char const* LockRankName(LockRank r);

// Turns the order check on or off for the whole process; on by default in a
// build without NDEBUG. Locks taken while the check was off are not known to
// it.
void LockOrderCheck(bool on);
bool LockOrderChecked();
