// Readers shared by the configuration keywords that create process devices.
// They are called from a keyword's CfgType<T>::Create() (the configuration
// engine's thread, entry in progress) and report a bad attribute with the
// type's CfgMessage (event 13/3003 with file and line).
#pragma once

#include "Zel4/Dev/zeldevice.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/dstr.h"

class ZelCurve;

// Resolves a signal reference: "device" (signal 3) or "device:signal". The
// text is cut to 63 characters and split at its last ':'; the device is
// found or made by ZelDevice::FindOrCreate; the signal is the first number
// from 1 to the device's SignalLast whose name matches, case ignored.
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
// the keyword takes again).
bool ZelCfgOptLong(const CfgTypeBase& type, const char* key, int32_t* value);

// Reads an optional curve name key and finds the curve among the domain's
// curves. Absent: true, *curve null. Found: true, *curve the curve. Not
// found: reports "curve not found", returns false (*curve null).
bool ZelCfgOptCurve(const CfgTypeBase& type, const char* key, ZelCurve** curve);
