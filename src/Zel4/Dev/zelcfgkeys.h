// Readers shared by the configuration keywords that create process devices.
// They are called from a keyword's CfgType<T>::Create() (the configuration
// engine's thread, entry in progress) and report a bad attribute with the
// type's CfgMessage (event 13/3003 with file and line).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Zel4/Dev/zeldevice.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/dstr.h"

class ZelCurve;

// Resolves a signal reference: "device" (signal 3) or "device:signal". The
// text is cut to 63 characters and split at its last ':'; the device is
// found or made by ZelDevice::FindOrCreate; the signal is the device's
// SignalNumber of the name (the first number from 1 whose name matches,
// case ignored).
// False (outputs unchanged) when the device or the signal is not found.
// Any thread that may call FindOrCreate.
bool ZelParseSignalRef(const dstr& text, ZelDevice** dev, int* sig);

// Reads the required "name" of a new device into *name. When a device of
// that name is registered already: reports "dupl name", returns false.
bool ZelCfgNewName(const CfgTypeBase& type, dstr* name);

// Reads the required device reference key and resolves it with
// FindOrCreate; reports "dev not found" and returns null when it resolves
// to nothing (an absent or empty text included).
ZelDevice* ZelCfgDevice(const CfgTypeBase& type, const char* key);

// Reads an optional device reference key. Absent: true, *dev null. Given
// and resolved: true, *dev the device. Given but resolving to nothing:
// reports "dev not found", returns false (*dev null).
bool ZelCfgOptDevice(const CfgTypeBase& type, const char* key, ZelDevice** dev);

// Reads an optional integer key, the one way every device keyword reads
// one. Given as a number: true, *value that number. Absent, or given as
// something that is not a number: false, *value left as the caller's
// default (so what the device keeps, and a dump writes back, is a number
// the keyword takes again); a value that is not a number is named in event
// 3006 "Not a number", and the line then fails at the attribute.
bool ZelCfgOptLong(const CfgTypeBase& type, const char* key, int32_t* value);

// Reads an optional curve name key and finds the curve among the domain's
// curves. Absent: true, *curve null. Found: true, *curve the curve. Not
// found: reports "curve not found", returns false (*curve null).
bool ZelCfgOptCurve(const CfgTypeBase& type, const char* key, ZelCurve** curve);

// "device" for signal 3, else "device:SignalName": the text a signal
// reference is read from (empty for a null device).
dstr ZelSignalRefText(const ZelDevice* dev, int sig);

// ------------------------------------------------------------ attribute tables
// A device keyword lists its attributes once, in reading order, in one
// table; Create reads them with ZelCfgReadAttrs and Recall writes them back
// with ZelCfgRecallAttrs, so what a dump writes is what the keyword reads.
//
//   constexpr ZelCfgAttr<FeedFwdReg> kAttrs[] = {
//       {"use_output", ZelCfgKind::Device, [](const FeedFwdReg& r) { return ZelCfgValue::Of(r.OutputDevice()); }},
//       ...
//   };
//   Create:  std::array<ZelCfgValue, std::size(kAttrs)> v;
//            if (!ZelCfgReadAttrs(*this, kAttrs, &v)) return nullptr;
//   Recall:  ZelCfgRecallAttrs(*this, kAttrs, *obj);
//
// "name" stays with ZelCfgNewName (read before the table, never written
// back: the engine writes it). Checks that span attributes stay in Create.
enum class ZelCfgKind : uint8_t {
  Device,        // device name, required (the required reader: GetString(key)),
                 // found or made like ZelCfgDevice ("dev not found")
  OptDevice,     // device name, may be absent: ZelCfgOptDevice; written back when set
  SignalRef,     // "device[:signal]", required (GetString(key)): ZelParseSignalRef
  OptLong,       // integer: ZelCfgOptLong; absent or not a number leaves the default
  OptString,     // text, may be absent; written back when not empty
  OptCurve,      // curve name: ZelCfgOptCurve; written back when set (the
                 // value's text, else the name the domain knows its curve by)
  TextAsRead,    // text, may be absent (given false); written back as it is,
                 // an empty text included
  DeviceWhenSet, // device name, required as Device; written back only when set
                 // (not null, not the dummy device)
  // SignalRefText, String and ExistingDevice read their required key with
  // GetString(key), which itself reports an absent key (3002) or an unquoted
  // text ("Stringformat error").
  SignalRefText,     // signal reference, required; one that does not resolve: bad, else its own
                     // text; written back when the device is not null
  OptSignalRefText,  // as SignalRefText, may be absent; written back when set
  String,            // text, required; written back as it is
  ExistingDevice,    // device that must exist already (FindExisting), required: "dev not found"
                     // (or bad); written back when set
  Flag,              // GetBool: num 1 when set; written back (PutBool) only when set
  Float,             // number, required: GetFloat(key) (a missing one reports 3002 and reads
                     // 0; a refused one, reported by the reader, is bad); written back with
                     // PutFloat
};

// One attribute's value: the fields its kind uses.
struct ZelCfgValue {
  ZelDevice* dev = nullptr;  // the device and signal reference kinds
  int sig = kSigValue;       // the signal reference kinds
  int32_t num = 0;           // OptLong, Flag
  double real = 0.0;         // Float
  dstr text;                 // OptString, TextAsRead, String; OptCurve (the curve's name)
  ZelCurve* curve = nullptr; // OptCurve
  bool given = false;        // the attribute was read (OptLong: as a number, so a
                             // default worked out at run time can stand in)

  static ZelCfgValue Of(ZelDevice* d, int s = kSigValue) {
    ZelCfgValue v;
    v.dev = d;
    v.sig = s;
    return v;
  }
  static ZelCfgValue Long(int32_t n) {
    ZelCfgValue v;
    v.num = n;
    return v;
  }
  static ZelCfgValue Text(const dstr& t) {
    ZelCfgValue v;
    v.text = t;
    return v;
  }
  static ZelCfgValue Real(double r) {
    ZelCfgValue v;
    v.real = r;
    return v;
  }
  static ZelCfgValue Curve(ZelCurve* c) {
    ZelCfgValue v;
    v.curve = c;
    return v;
  }
};

template <class T>
struct ZelCfgAttr {
  const char* key;
  ZelCfgKind kind;
  // The value a dump writes back; null: the attribute is read only.
  ZelCfgValue (*recall)(const T& obj);
  int32_t def = 0;            // OptLong: the value when absent
  const char* bad = nullptr;  // message for a reference that does not resolve
                              // (null: the kind's own; SignalRef's is "invalid target path")
};

// Reads one attribute (the kind's reader and message). False when the
// entry is refused.
bool ZelCfgReadAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, int32_t def,
                    const char* bad, ZelCfgValue* value);
// Writes one attribute back as its kind says.
void ZelCfgPutAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, const ZelCfgValue& value);

template <class T, size_t N>
bool ZelCfgReadAttrs(const CfgTypeBase& type, const ZelCfgAttr<T> (&attrs)[N],
                     std::array<ZelCfgValue, N>* values) {
  for (size_t i = 0; i < N; ++i)
    if (!ZelCfgReadAttr(type, attrs[i].key, attrs[i].kind, attrs[i].def, attrs[i].bad, &(*values)[i]))
      return false;
  return true;
}

template <class T, size_t N>
void ZelCfgRecallAttrs(const CfgTypeBase& type, const ZelCfgAttr<T> (&attrs)[N], const T& obj) {
  for (const ZelCfgAttr<T>& a : attrs)
    if (a.recall != nullptr) ZelCfgPutAttr(type, a.key, a.kind, a.recall(obj));
}

// Writes the attributes back in the order given (indices into attrs), for a
// keyword whose dump lists its attributes in another order than it reads
// them.
template <class T, size_t N, size_t M>
void ZelCfgRecallAttrs(const CfgTypeBase& type, const ZelCfgAttr<T> (&attrs)[N], const T& obj,
                       const size_t (&order)[M]) {
  for (size_t i : order)
    if (i < N && attrs[i].recall != nullptr) ZelCfgPutAttr(type, attrs[i].key, attrs[i].kind, attrs[i].recall(obj));
}
