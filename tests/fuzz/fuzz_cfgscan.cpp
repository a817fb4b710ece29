// Fuzzer of the configuration reader: any bytes as configuration text of a
// small domain "FZ" with two object types reading numbers, texts and flags,
// and one keyword of the templates ("C") whose name reader gives a bad
// value back as it stands and lets the entry go on. The reader must never
// read outside its input or crash, never take a number that is not finite,
// and whatever it created must dump and scan back into the same objects
// (writer and reader agree).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/lang_str.h"

namespace {

struct Obj {
  std::string name;
  int32_t n = 0;
  float f = 0;
  std::string s;
  bool flag = false;

  bool operator==(Obj const& o) const {
    return name == o.name && n == o.n && f == o.f && std::signbit(f) == std::signbit(o.f) && s == o.s &&
           flag == o.flag;
  }
};

// Names a dump can always give back: letters, digits and "_", not the end
// token (other first tokens read as headers, type lines or continuations).
bool PlainName(dstr const& t) {
  char const* s = t.c_str();
  if (*s == 0 || _stricmp(s, "CFG_END") == 0) return false;
  for (; *s != 0; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      return false;
  }
  return true;
}

class ObjType : public CfgTypeBase {
 public:
  explicit ObjType(char const* keyword) : CfgTypeBase(keyword) {}
  unsigned InstanceCount() override { return static_cast<unsigned>(objs.size()); }
  bool GetInstanceName(unsigned i, dstr* n) override {
    if (i >= objs.size()) return false;
    *n = objs[i].name.c_str();
    return true;
  }
  bool CreateInstance() override {
    Obj o;
    GetLong("N", &o.n);
    GetFloat("F", &o.f);
    dstr s;
    if (GetString("S", &s)) o.s = s.c_str();
    o.flag = GetBool("B");
    CfgToken* t = CurrentTokens();
    if (t->Count() == 0 || !PlainName((*t)[0].Text())) {
      CfgMessage("bad name");
      return false;
    }
    o.name = (*t)[0].Text().c_str();
    (*t)[0].Remove();
    objs.push_back(o);
    return true;
  }
  bool RecallInstance(unsigned i) override {
    if (i >= objs.size()) return false;
    Obj const& o = objs[i];
    CurrentTokens()->Add(dstr(o.name.c_str()), 1, 0);
    PutLong("N", o.n);
    PutFloat("F", o.f);
    PutString("S", dstr(o.s.c_str()));
    PutBool("B", o.flag);
    return true;
  }
  std::vector<Obj> objs;
};

struct Curve {
  int32_t n = 0;
};

}  // namespace

template <>
const char* const NamedCfgType<Curve>::TypeName = "C";
template <>
Curve* NamedCfgType<Curve>::Create() const {
  auto* c = new Curve;
  GetLong("N", &c->n);
  return c;
}
template <>
void NamedCfgType<Curve>::Recall(Curve* obj) const {
  PutLong("N", obj->n);
}

namespace {

struct Domain {
  CfgDomain domain{"FZ", 1, 0};
  ObjType a{"A"};
  ObjType b{"B"};
  // Made anew for every input: the templates' lists only grow and never
  // delete what they list.
  std::unique_ptr<NamedCfgType<Curve>> c;
  Domain() {
    domain.AddType(&a);
    domain.AddType(&b);
    Reset();
  }
  void Reset() {
    a.objs.clear();
    b.objs.clear();
    if (c != nullptr)
      for (unsigned i = 0; i < c->InstanceCount(); ++i) delete c->Instance(i);
    c = std::make_unique<NamedCfgType<Curve>>();
    domain.AddType(c.get());
  }
  // The curves by configuration name and number.
  std::vector<std::pair<std::string, int32_t>> Curves() {
    std::vector<std::pair<std::string, int32_t>> v;
    for (unsigned i = 0; i < c->InstanceCount(); ++i) {
      dstr n;
      c->GetInstanceName(i, &n);
      v.emplace_back(n.c_str(), c->Instance(i)->n);
    }
    return v;
  }
};

Domain& Dom() {
  static Domain* d = new Domain;
  return *d;
}

std::string DumpText(bool* ok) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (out == nullptr) abort();
  *ok = CfgDomain::Dump(out, "FZ", nullptr, nullptr);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

int Scan(void const* data, size_t size) {
  // fmemopen wants at least one byte of room.
  static char const empty[1] = {0};
  FILE* in = fmemopen(const_cast<void*>(size > 0 ? data : empty), size > 0 ? size : 1, "r");
  if (in == nullptr) abort();
  if (size == 0) fgetc(in);
  int n = CfgDomain::Scan("fuzz.cfg", in, nullptr);
  fclose(in);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Domain& d = Dom();
  d.Reset();
  Scan(data, size);

  std::vector<Obj> const a = d.a.objs, b = d.b.objs;
  for (std::vector<Obj> const* objs : {&a, &b})
    for (Obj const& o : *objs)
      if (!std::isfinite(o.f)) {
        fprintf(stderr, "a number that is not finite was taken: %g\n", static_cast<double>(o.f));
        abort();
      }
  auto const c = d.Curves();
  bool ok = false;
  std::string text = DumpText(&ok);
  if (!ok) return 0;   // a text too long for any line: the dump refuses it
  d.Reset();
  int n = Scan(text.data(), text.size());
  if (n != static_cast<int>(a.size() + b.size() + c.size()) || d.a.objs != a || d.b.objs != b ||
      d.Curves() != c) {
    fprintf(stderr, "dump does not scan back (%d):\n%s\n", n, text.c_str());
    abort();
  }
  return 0;
}
