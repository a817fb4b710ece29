// Layouts of the QAL records that more than one place writes or reads, in
// the letters of qaldata.h: the writer appends with the same constant the
// reader reads with, so each layout is written down once.
#pragma once

namespace QalRecord {

// 255/0, one per module: four version words, the category byte, the name.
constexpr char Module[] = "wwwwbs";
// 255/1, one per pool: element bytes, total and in-use counts, the name.
constexpr char Pool[] = "wwws";

// 258/1: the device's status, then one entry per readable signal or
// parameter (number byte, unit byte, name, value); a parameter entry with
// bit 6 in its number byte is followed by its defaults (default, minimum,
// maximum).
constexpr char SignalListStatus[] = "i";
constexpr char SignalEntry[] = "bbsr";
constexpr char SignalDefaults[] = "rrr";
// 258/2, one per connection: its name, the peer device's name, its flags.
constexpr char Connection[] = "ssb";
// 258/4: the resolved path, handle, proxy handle, signal count, code,
// virtual node, then the creation text.
constexpr char DevCreat[] = "swwbbb";
constexpr char DevCreatText[] = "s";

// 256/2 and 257's server list, one per connection: a state byte (the
// connection's index and online bit, or server and online state), its
// network port and its address.
constexpr char ConnEntry[] = "bss";

// Signal data multicast, one per value: the signal handle, the compact
// time (not in the one-stamp kind, whose time word leads the telegram) and
// the value.
constexpr char DataEntry[] = "wwr";
constexpr char DataEntryOneStamp[] = "wr";
// Device event multicast: behind entry byte 0 a created device (name, fixed
// flag, status); behind entry byte 1 a changed parameter (device name,
// number and type, value, compact time).
constexpr char DeviceCreated[] = "sbi";
constexpr char ParamChanged[] = "sbrw";

// Agent sink telegram (misc multicast 256): kind, request id, value, the
// compact time to apply it, the device handle.
constexpr char AgentSink[] = "birww";

// 257 log records: a text message (log byte with bit 7, seconds,
// nanoseconds, source, text) and an event's head (type, seconds,
// nanoseconds, unit, code) before its tagged arguments.
constexpr char LogText[] = "uuss";
constexpr char LogEventHead[] = "uuii";

}  // namespace QalRecord
