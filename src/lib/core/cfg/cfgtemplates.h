// Configuration type templates: every keyword of a domain is served by one
// object of a class made from these templates.
//
//   CfgType<T>       entries create one object each (devices, filters,
//                    coefficient sets); the objects are listed in creation
//                    order and named by their own Name().
//   NamedCfgType<T>  entries create objects without a name of their own
//                    (curves); the configuration name is kept beside each
//                    object and the objects are found by it later.
//   DynCfgType<T>    entries act on objects that exist already; T is a tag.
//   BaseCfgType<B>   look-up of a B by configuration name over several
//                    NamedCfgType keywords (CfgBaseKinds<B> names them).
//
// Per class, its header declares (and one .cpp defines) the keyword and the
// reading of one entry, right after the class, before any use of the type:
//
//   template <> const char* const CfgType<Sensor>::TypeName;        // "SENSOR"
//   template <> Sensor* CfgType<Sensor>::Create() const;
//   template <> bool CfgType<Sensor>::Recall(Sensor* obj) const;    // optional
//
//   template <> const char* const NamedCfgType<LinearCurve>::TypeName;
//   template <> LinearCurve* NamedCfgType<LinearCurve>::Create() const;
//   template <> void NamedCfgType<LinearCurve>::Recall(LinearCurve* obj) const;
//
//   template <> struct DynCfgEntry<Parameter> { ... };              // kept per entry
//   template <> const char* const DynCfgType<Parameter>::TypeName;
//   template <> int DynCfgType<Parameter>::Create() const;          // 1 = done
//   template <> bool DynCfgType<Parameter>::Recall();               // optional
//   template <> bool DynCfgType<Parameter>::SamePlace(const Entry& a, const Entry& b);  // optional
//   template <> bool DynCfgType<Parameter>::Gone(const Entry& e);                       // optional
//
// Create reads the entry's attributes with the readers of CfgTypeBase,
// reports its own errors with CfgMessage ("dupl name", "dev not found", ...)
// and returns the new object or null. An entry that fails stops nothing:
// the load goes on with the next line.
//
// The lists of objects only grow; an acting keyword keeps one entry per
// place it acted on (SamePlace, Gone), so a file loaded again and again does not
// make its list longer. They are guarded, so a load may append while a
// protocol handler lists instances or looks a curve up. The templates never
// delete the objects they list. An object is taken by its index at once (a
// dump walks every index).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "OS/linuxhlp.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/dstr.h"

// ---------------------------------------------------------------- CfgType
template <class T>
class CfgType : public CfgTypeBase {
 public:
  // The keyword, defined per class.
  static const char* const TypeName;

  CfgType() : CfgTypeBase(TypeName) {}
  // Empties the list; the objects stay.
  ~CfgType() override {
    MutexLock hold(lock);
    objects.clear();
  }

  unsigned InstanceCount() override {
    MutexLock hold(lock);
    return static_cast<unsigned>(objects.size());
  }

  // The index-th object's own name; false when index is not below the count.
  bool GetInstanceName(unsigned index, dstr* name) override {
    T* obj = Instance(index);
    if (obj == nullptr) return false;
    if (name != nullptr) *name = dstr(obj->Name());
    return true;
  }

  bool CreateInstance() override {
    T* obj = Create();
    if (obj == nullptr) return false;
    MutexLock hold(lock);
    objects.push_back(obj);
    return true;
  }

  // Writes "name" and the attributes that the class's Recall writes. A class
  // without a Recall of its own writes nothing (its entries are listed by
  // name only and a dump leaves them out).
  bool RecallInstance(unsigned index) override {
    T* obj = Instance(index);
    if (obj == nullptr) return false;
    PutString("name", dstr(obj->Name()));
    return Recall(obj);
  }

  // The index-th object in creation order, null when there is none.
  T* Instance(unsigned index) {
    MutexLock hold(lock);
    if (index >= objects.size()) return nullptr;
    return static_cast<T*>(objects[index]);
  }

  // Reads the entry in progress and creates one object (per class).
  T* Create() const;
  // Writes the attributes of obj after its name (per class; the default
  // writes nothing and declines).
  bool Recall(T* obj) const {
    (void)obj;
    return false;
  }

 private:
  Mutex lock;
  std::vector<void*> objects;
};

// ---------------------------------------------------------------- NamedCfgType
template <class T>
class NamedCfgType : public CfgTypeBase {
 public:
  static const char* const TypeName;

  NamedCfgType() : CfgTypeBase(TypeName) {}
  // Frees the kept names; the objects stay.
  ~NamedCfgType() override {
    MutexLock hold(lock);
    for (dstr* n : names) delete n;
    names.clear();
    objects.clear();
  }

  unsigned InstanceCount() override {
    MutexLock hold(lock);
    return static_cast<unsigned>(objects.size());
  }

  // The index-th configuration name; false when index is not below the
  // count (remote commands ask with indexes of their own).
  bool GetInstanceName(unsigned index, dstr* name) override {
    MutexLock hold(lock);
    if (index >= names.size()) return false;
    if (name != nullptr) *name = *names[index];
    return true;
  }

  // Reads the required "name", then Create(); on success keeps the object
  // and a copy of the name.
  bool CreateInstance() override {
    dstr name = GetString("name");
    T* obj = Create();
    if (obj == nullptr) return false;
    dstr* copy = new dstr(name);
    MutexLock hold(lock);
    objects.push_back(obj);
    names.push_back(copy);
    return true;
  }

  // Writes "name", then the object's own attributes.
  bool RecallInstance(unsigned index) override {
    T* obj = nullptr;
    dstr name;
    {
      MutexLock hold(lock);
      if (index >= objects.size()) return false;
      obj = static_cast<T*>(objects[index]);
      name = *names[index];
    }
    PutString("name", name);
    Recall(obj);
    return true;
  }

  T* Instance(unsigned index) {
    MutexLock hold(lock);
    if (index >= objects.size()) return nullptr;
    return static_cast<T*>(objects[index]);
  }

  // The first object whose configuration name equals name (ignoring case)
  // in the type of this keyword in the domain; null when none.
  static T* Find(CfgDomain* domain, const dstr& name) {
    NamedCfgType* type = Of(domain);
    return type == nullptr ? nullptr : type->FindByName(name);
  }
  // The configuration name of obj (by identity); false when not found.
  // Takes any pointer type that T converts to (a base of the curve kinds).
  template <class U>
  static bool GetName(CfgDomain* domain, const U* obj, dstr* name) {
    NamedCfgType* type = Of(domain);
    if (type == nullptr || obj == nullptr) return false;
    MutexLock hold(type->lock);
    for (size_t i = 0; i < type->objects.size(); ++i) {
      const U* o = static_cast<T*>(type->objects[i]);
      if (o == obj) {
        if (name != nullptr) *name = *type->names[i];
        return true;
      }
    }
    return false;
  }

  // The type of this keyword in the domain, null when absent.
  static NamedCfgType* Of(CfgDomain* domain) {
    if (domain == nullptr) return nullptr;
    return dynamic_cast<NamedCfgType*>(domain->FindType(dstr(TypeName)));
  }

  T* Create() const;
  // Writes the object's attributes after its name (per class).
  void Recall(T* obj) const;

 private:
  T* FindByName(const dstr& name) {
    MutexLock hold(lock);
    for (size_t i = 0; i < objects.size(); ++i)
      if (*names[i] == name) return static_cast<T*>(objects[i]);
    return nullptr;
  }

  Mutex lock;
  std::vector<void*> objects;
  std::vector<dstr*> names;   // parallel to objects, owned
};

// ---------------------------------------------------------------- DynCfgType
// What one entry of an acting keyword leaves for a dump to write back, per
// tag (specialised before the type is used; by default nothing).
template <class T>
struct DynCfgEntry {};

template <class T>
class DynCfgType : public CfgTypeBase {
 public:
  static const char* const TypeName;
  using Entry = DynCfgEntry<T>;

  DynCfgType() : CfgTypeBase(TypeName) {}

  // One instance, without a name, stands for everything the keyword's
  // entries did.
  unsigned InstanceCount() override { return 1; }
  bool GetInstanceName(unsigned, dstr*) override { return false; }
  bool CreateInstance() override { return Create() == 1; }
  // Writes back what the entries did: Recall (per tag) writes one object
  // line per entry, starting each with NextLine. False when there is none.
  bool RecallInstance(unsigned index) override { return index == 0 && Recall(); }

  // Acts on the entry in progress (per tag); 1 = done.
  int Create() const;
  // Writes the object lines of a dump (per tag; the default writes nothing
  // and declines).
  bool Recall() { return false; }

  // Keeps what an entry did, for Recall (Create calls it on success): in
  // the place of an entry that acted on the same place, else at the end,
  // after the entries whose objects are gone have left (looked for only
  // when the list would grow, not at every entry).
  void Keep(const Entry& e) const {
    MutexLock hold(lock);
    for (Entry& old : entries)
      if (SamePlace(e, old)) {
        old = e;
        return;
      }
    if (entries.size() == entries.capacity())
      entries.erase(std::remove_if(entries.begin(), entries.end(), [](const Entry& old) { return Gone(old); }),
                    entries.end());
    entries.push_back(e);
  }
  // Per tag: true when two entries acted on the same place (a device's
  // parameter, a path, a pair of signals), and when what an entry acted on
  // is gone for good. By default neither.
  static bool SamePlace(const Entry&, const Entry&) { return false; }
  static bool Gone(const Entry&) { return false; }
  // What the entries kept, in the order of the entries.
  std::vector<Entry> Entries() const {
    MutexLock hold(lock);
    return entries;
  }

 protected:
  // Starts an object line of Recall: the line before it, if any, is
  // written out first (*first says whether there is none yet).
  void NextLine(bool* first) {
    if (!*first) PutNewLine();
    *first = false;
  }

 private:
  mutable Mutex lock;
  mutable std::vector<Entry> entries;
};

// ---------------------------------------------------------------- BaseCfgType
// The NamedCfgType keywords searched for a B, in order of preference:
//   template <> struct CfgBaseKinds<ZelCurve> {
//     using List = CfgKindList<LinearCurve, IndexCurve>;
//   };
template <class... Kinds>
struct CfgKindList {};
template <class B>
struct CfgBaseKinds;

template <class B>
class BaseCfgType {
 public:
  // The object of that configuration name of the first kind that has one.
  static B* Find(CfgDomain* domain, const dstr& name) {
    return FindIn(domain, name, typename CfgBaseKinds<B>::List{});
  }
  // The configuration name of obj, trying the kinds in order.
  static bool GetName(CfgDomain* domain, const B* obj, dstr* name) {
    return GetNameIn(domain, obj, name, typename CfgBaseKinds<B>::List{});
  }

 private:
  template <class... K>
  static B* FindIn(CfgDomain* domain, const dstr& name, CfgKindList<K...>) {
    B* found = nullptr;
    ((found = found != nullptr ? found : static_cast<B*>(NamedCfgType<K>::Find(domain, name))), ...);
    return found;
  }
  template <class... K>
  static bool GetNameIn(CfgDomain* domain, const B* obj, dstr* name, CfgKindList<K...>) {
    return (NamedCfgType<K>::GetName(domain, obj, name) || ...);
  }
};
