#include "Zel4/Dev/zelcfgkeys.h"

#include <cstring>

#include "Zel4/Sup/linkcfg.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

bool ZelParseSignalRef(const dstr& text, ZelDevice** dev, int* sig) {
  str_buf<64> buf(text);
  char* copy = buf.data();
  char* colon = strrchr(copy, ':');
  const char* signame = nullptr;
  if (colon != nullptr) {
    *colon = '\0';
    signame = colon + 1;
  }
  ZelDevice* found = ZelDevice::FindOrCreate(dstr(copy));
  if (found == nullptr) return false;
  if (signame == nullptr) {
    *dev = found;
    *sig = 3;
    return true;
  }
  for (int s = 1; s <= found->SignalLast(); ++s) {
    if (_stricmp(found->SignalName(s), signame) == 0) {
      *dev = found;
      *sig = s;
      return true;
    }
  }
  return false;
}

bool ZelCfgNewName(const CfgTypeBase& type, dstr* name) {
  *name = type.GetString("name");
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
  if (!type.GetString(key, &text)) return true;
  *dev = ZelDevice::FindOrCreate(text);
  if (*dev != nullptr) return true;
  type.CfgMessage("dev not found");
  return false;
}

bool ZelCfgOptLong(const CfgTypeBase& type, const char* key, int32_t* value) {
  int32_t v = 0;
  if (!type.GetLong(key, &v)) return false;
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
  if (sig != kSigValue && dev != nullptr) text = text + ":" + dev->SignalName(sig);
  return text;
}

bool ZelCfgReadAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, int32_t def,
                    const char* bad, ZelCfgValue* value) {
  ZelCfgValue& v = *value;
  v = ZelCfgValue();
  // Reading a quoted text takes the attribute out of the entry: each kind
  // reads its attribute once, with the reader of its own.
  dstr text;
  switch (kind) {
    case ZelCfgKind::Device:
      if (bad == nullptr) {
        v.dev = ZelCfgDevice(type, key);
        v.given = v.dev != nullptr;
        return v.dev != nullptr;
      }
      v.given = type.GetString(key, &text);
      v.dev = ZelDevice::FindOrCreate(text);
      if (v.dev == nullptr) type.CfgMessage(bad);
      return v.dev != nullptr;
    case ZelCfgKind::OptDevice:
      if (bad == nullptr) {
        const bool ok = ZelCfgOptDevice(type, key, &v.dev);
        v.given = v.dev != nullptr;
        return ok;
      }
      v.given = type.GetString(key, &text);
      if (!v.given) return true;
      v.dev = ZelDevice::FindOrCreate(text);
      if (v.dev == nullptr) type.CfgMessage(bad);
      return v.dev != nullptr;
    case ZelCfgKind::OptSignalRef:
    case ZelCfgKind::SignalRef:
      v.given = type.GetString(key, &text);
      if (kind == ZelCfgKind::OptSignalRef && !v.given) return true;
      if (ZelParseSignalRef(text, &v.dev, &v.sig)) return true;
      v.dev = nullptr;
      v.sig = kSigValue;
      type.CfgMessage(bad != nullptr ? bad : "invalid target path");
      return false;
    case ZelCfgKind::OptLong:
      v.num = def;
      v.given = ZelCfgOptLong(type, key, &v.num);
      return true;
    case ZelCfgKind::Bool:
      v.flag = type.GetBool(key);
      v.given = v.flag;
      return true;
    case ZelCfgKind::OptString:
      v.given = type.GetString(key, &text);
      v.text = text;
      return true;
    case ZelCfgKind::OptCurve:
      // As ZelCfgOptCurve, keeping the name for the dump.
      v.given = type.GetString(key, &text);
      if (!v.given) return true;
      v.curve = BaseCfgType<ZelCurve>::Find(type.Domain(), text);
      if (v.curve == nullptr) {
        type.CfgMessage("curve not found");
        return false;
      }
      v.text = text;
      return true;
  }
  return false;
}

void ZelCfgPutAttr(const CfgTypeBase& type, const char* key, ZelCfgKind kind, const ZelCfgValue& v) {
  switch (kind) {
    case ZelCfgKind::Device:
      type.PutString(key, ZelSignalRefText(v.dev, kSigValue));
      return;
    case ZelCfgKind::OptDevice:
      if (v.dev != nullptr && v.dev != &ZelDevice::DummyDevice)
        type.PutString(key, ZelSignalRefText(v.dev, kSigValue));
      return;
    case ZelCfgKind::SignalRef:
      type.PutString(key, ZelSignalRefText(v.dev, v.sig));
      return;
    case ZelCfgKind::OptSignalRef:
      if (v.dev != nullptr && v.dev != &ZelDevice::DummyDevice)
        type.PutString(key, ZelSignalRefText(v.dev, v.sig));
      return;
    case ZelCfgKind::OptLong:
      type.PutLong(key, v.num);
      return;
    case ZelCfgKind::Bool:
      type.PutBool(key, v.flag);
      return;
    case ZelCfgKind::OptString:
    case ZelCfgKind::OptCurve:
      if (v.text.HasText()) type.PutString(key, v.text);
      return;
  }
}
