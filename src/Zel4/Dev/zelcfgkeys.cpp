/*
 * Reads a configuration entry's attributes into a ZelCfgValue and writes them back, according to
 * the kind the caller names. ZelCfgReadAttr fills the value's device, signal, number, real, text
 * or curve and its given flag, and reports failures through the entry's CfgMessage. ZelCfgPutAttr
 * writes the same fields back in the form the reader accepts and notes the devices and curves they
 * refer to. Signal references are the text "device" or "device:signal", parsed by
 * ZelParseSignalRef and built by ZelSignalRefText. Device lookups go through FindOrCreate, except
 * for the ExistingDevice kind and ZelCfgNewName, which use FindExisting.
 */
#include "Zel4/Dev/zelcfgkeys.h"

#include <cstring>

#include "Zel4/Sup/curvekinds.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

bool ZelParseSignalRef(const dstr& text, ZelDevice** dev, int* sig) {
  str_buf<64> buf(text);
  char* copy = buf.data();
  // The last colon splits the text, so a device name may itself contain colons: "a:b:Mean" gives
  // device "a:b" and signal "Mean". With no colon the whole text is the device.
  char* colon = strrchr(copy, ':');
  const char* signame = nullptr;
  if (colon != nullptr) {
    *colon = '\0';
    signame = colon + 1;
  }
  // The device is looked up or created by name; *dev and *sig are written only on success, so an
  // unknown signal leaves them as they were.
  ZelDevice* found = ZelDevice::FindOrCreate(dstr(copy));
  if (found == nullptr) return false;
  if (signame == nullptr) {
    *dev = found;
    *sig = 3;
    return true;
  }
  int const s = found->SignalNumber(signame);
  if (s == 0) return false;
  *dev = found;
  *sig = s;
  return true;
}

bool ZelCfgNewName(const CfgTypeBase& type, dstr* name) {
  *name = type.GetString("name");
  // A name is shown by every listing as it stands: no control byte, DEL or
  // byte above 7E.
  if (!printable_text(name->c_str())) {
    type.CfgMessage("name with control bytes");
    return false;
  }
  // A new name must not belong to a device that already exists.
  if (ZelDevice::FindExisting(*name) != nullptr) {
    type.CfgMessage("dupl name");
    return false;
  }
  return true;
}

ZelDevice* ZelCfgDevice(const CfgTypeBase& type, const char* key) {
  ZelDevice* dev = ZelDevice::FindOrCreate(type.GetString(key));
  if (dev == nullptr) type.CfgMessage("dev not found");
  return dev;
}

bool ZelCfgOptDevice(const CfgTypeBase& type, const char* key, ZelDevice** dev) {
  *dev = nullptr;
  dstr text;
  // An absent key is no error: the device stays null and the call succeeds.
  if (!type.GetString(key, &text)) return true;
  *dev = ZelDevice::FindOrCreate(text);
  if (*dev != nullptr) return true;
  type.CfgMessage("dev not found");
  return false;
}

bool ZelCfgOptLong(const CfgTypeBase& type, const char* key, int32_t* value) {
  int32_t v = 0;
  // On failure *value keeps what the caller stored, which lets ZelCfgReadAttr keep its default.
  if (!type.GetLong(key, &v, CfgTypeBase::BadNumber::Named)) return false;
  *value = v;
  return true;
}

bool ZelCfgOptCurve(const CfgTypeBase& type, const char* key, ZelCurve** curve) {
  *curve = nullptr;
  dstr name;
  if (!type.GetString(key, &name)) return true;
  *curve = BaseCfgType<ZelCurve>::Find(type.Domain(), name);
  if (*curve != nullptr) return true;
  type.CfgMessage("curve not found");
  return false;
}

dstr ZelSignalRefText(const ZelDevice* dev, int sig) {
  dstr text(dev != nullptr ? dev->Name() : "");
  // kSigValue is written as the bare device name and any other signal as "name:signal", the form
  // ZelParseSignalRef reads back; with no device the text is empty.
  if (sig != kSigValue && dev != nullptr) text = text + ":" + dev->SignalName(sig);
  return text;
}

namespace {
// A signal reference whose failure names the text read (or bad).
bool ReadRefNamingText(const CfgTypeBase& type, const dstr& text, const char* bad, ZelCfgValue* v) {
  if (ZelParseSignalRef(text, &v->dev, &v->sig)) return true;
  // On failure the value is reset to no device and kSigValue, so the caller never sees a
  // half-parsed reference.
  v->dev = nullptr;
  v->sig = kSigValue;
  if (bad != nullptr)
    type.CfgMessage(bad);
  else
    type.CfgMessage(text);
  return false;
}
}  // namespace

bool ZelCfgReadAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, int32_t def,
                    const char* bad, ZelCfgValue* value) {
  ZelCfgValue& v = *value;
  // Starting from a default value means a kind that returns early leaves all the other fields
  // cleared.
  v = ZelCfgValue();
  // Reading a quoted value takes it out of the entry: every kind reads its
  // key exactly once, a required one with the reader that reports a missing
  // or unquoted value.
  dstr text;
  switch (kind) {
    case ZelCfgKind::Device:
    case ZelCfgKind::DeviceWhenSet:
      text = type.GetString(key);
      // Device and DeviceWhenSet are read the same way; they differ only when written back.
      v.dev = ZelDevice::FindOrCreate(text);
      v.given = v.dev != nullptr;
      if (v.dev == nullptr) type.CfgMessage(bad != nullptr ? bad : "dev not found");
      return v.dev != nullptr;
    case ZelCfgKind::OptDevice:
      v.given = type.GetString(key, &text);
      if (!v.given) return true;
      v.dev = ZelDevice::FindOrCreate(text);
      if (v.dev == nullptr) type.CfgMessage(bad != nullptr ? bad : "dev not found");
      return v.dev != nullptr;
    case ZelCfgKind::SignalRef:
      text = type.GetString(key);
      break;
    case ZelCfgKind::OptLong:
      // The default stays when the key is absent or bad, and the entry still succeeds; given tells
      // the two cases apart.
      v.num = def;
      v.given = ZelCfgOptLong(type, key, &v.num);
      return true;
    case ZelCfgKind::OptString:
    case ZelCfgKind::TextAsRead:
      v.given = type.GetString(key, &text);
      v.text = text;
      return true;
    case ZelCfgKind::String:
      v.text = type.GetString(key);
      v.given = true;
      return true;
    case ZelCfgKind::ExistingDevice:
      v.dev = ZelDevice::FindExisting(type.GetString(key));
      v.given = true;
      if (v.dev == nullptr) type.CfgMessage(bad != nullptr ? bad : "dev not found");
      return v.dev != nullptr;
    case ZelCfgKind::SignalRefText:
      text = type.GetString(key);
      v.given = true;
      return ReadRefNamingText(type, text, bad, &v);
    case ZelCfgKind::OptSignalRefText:
      v.given = type.GetString(key, &text);
      if (!v.given) return true;
      return ReadRefNamingText(type, text, bad, &v);
    case ZelCfgKind::Flag:
      v.num = type.GetBool(key) ? 1 : 0;
      v.given = true;
      return true;
    case ZelCfgKind::Float:
      // An absent value (reported by the reader, which reads 0) and one the
      // reader refused (reported there, its tokens left) fail the entry
      // before anything is done with it.
      v.given = type.HasAttribute(key);
      v.real = type.GetFloat(key);
      // Example: for "x=1.5" the key is present before the read and gone after it, so given is
      // true; an absent key, or a refused value that leaves its tokens, makes the entry fail.
      v.given = v.given && !type.HasAttribute(key);
      return v.given;
    case ZelCfgKind::OptCurve:
      v.given = type.GetString(key, &text);
      if (!v.given) return true;
      // The curve is looked up in the entry's domain, and the name as read is kept for writing
      // back.
      v.curve = BaseCfgType<ZelCurve>::Find(type.Domain(), text);
      if (v.curve == nullptr) {
        type.CfgMessage("curve not found");
        return false;
      }
      v.text = text;
      return true;
  }
  // SignalRef.
  if (ZelParseSignalRef(text, &v.dev, &v.sig)) {
    v.given = true;
    return true;
  }
  v.dev = nullptr;
  v.sig = kSigValue;
  type.CfgMessage(bad != nullptr ? bad : "invalid target path");
  return false;
}

void ZelCfgPutAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, const ZelCfgValue& v) {
  // A device or curve written back is also noted as what the entry refers
  // to, so that a dump writes the entry after the one that makes it.
  auto putRef = [&](int sig) {
    type.PutString(key, ZelSignalRefText(v.dev, sig));
    if (v.dev != nullptr) type.NoteRef(dstr(v.dev->Name()));
  };
  switch (kind) {
    case ZelCfgKind::Device:
      // A required device is written even when none is set, which gives an empty text.
      putRef(kSigValue);
      return;
    case ZelCfgKind::OptDevice:
    case ZelCfgKind::DeviceWhenSet:
      // No device and the dummy device are both left out, so an optional key stays absent on the
      // next read.
      if (v.dev != nullptr && v.dev != &ZelDevice::DummyDevice) putRef(kSigValue);
      return;
    case ZelCfgKind::SignalRef:
      putRef(v.sig);
      return;
    case ZelCfgKind::OptLong:
      type.PutLong(key, v.num);
      return;
    case ZelCfgKind::OptString:
      if (v.text.HasText()) type.PutString(key, v.text);
      return;
    case ZelCfgKind::TextAsRead:
    case ZelCfgKind::String:
      type.PutString(key, v.text);
      return;
    case ZelCfgKind::SignalRefText:
      if (v.dev != nullptr) putRef(v.sig);
      return;
    case ZelCfgKind::OptSignalRefText:
      if (v.dev != nullptr && v.dev != &ZelDevice::DummyDevice) putRef(v.sig);
      return;
    case ZelCfgKind::ExistingDevice:
      if (v.dev != nullptr) putRef(kSigValue);
      return;
    case ZelCfgKind::Flag:
      type.PutBool(key, v.num != 0);
      return;
    case ZelCfgKind::Float:
      // The value is narrowed to float when written.
      type.PutFloat(key, static_cast<float>(v.real));
      return;
    case ZelCfgKind::OptCurve: {
      dstr name = v.text;
      // The name as read is preferred; the curve's own name is looked up only when there is none.
      if (!name.HasText() && v.curve != nullptr) BaseCfgType<ZelCurve>::GetName(type.Domain(), v.curve, &name);
      if (name.HasText()) {
        type.PutString(key, name);
        type.NoteRef(name);
      }
      return;
    }
  }
}
