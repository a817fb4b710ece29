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
