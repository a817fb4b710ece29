// What a device class says about its signals and parameters, as data: one
// table of signals and one of parameters per class, chained to the tables of
// the class it derives from. A row holds everything about one number: name,
// unit, default and range, how it is read and written and when a write is
// allowed. ZelDevice answers SignalName, SignalUnit, ParamName, ParamUnit,
// DefParam, Read, Write, GetParam and SetParam from the chain (the first row
// of a number, most-derived class first, holds).
//
// A class publishes its tables with two members:
//
//   static const ZelDeviceTables& ClassTables();   // chained to Base::ClassTables()
//   const ZelDeviceTables& Tables() const override { return ClassTables(); }
//
// and defines ClassTables() in its source file with function-local statics,
// so a chain never depends on the order in which static objects are built.
// Rows defined inside ClassTables() may name the class's private members:
//
//   const ZelDeviceTables& ZelAnin::ClassTables() {
//     using A = ZelAnin;
//     static constexpr ZelSignalSpec signals[] = {
//         {4, "Mean", kUnitByRule, ZelAccess::ReadCommand,
//          {ZelGetBy<A, [](const A& a) { return a.mean.Mean(); }>,
//           ZelWriteBy<A, [](A& a, double) { a.mean.Reset(); }>}},
//     };
//     static constexpr ZelParamSpec params[] = {
//         {3, "Current", kUnitBoolean, 0.0, 0.0, 1.0, ZelRange::Fixed, ZelAccess::ReadWrite,
//          {ZelGetBy<A, [](const A& a) { return a.Unit() == kUnitMilliamp; }>,
//           ZelSetBy<A, [](A& a, double v) { a.SetUnit(v > 0.0); }>}},
//         {7, "Delay", kUnitMs, 0.0, 0.0, 1000.0, ZelRange::Fixed, ZelAccess::ReadWrite,
//          ZelField<&A::delay>::Param},
//     };
//     static const ZelDeviceTables tables{signals, params, &ZelHwInputDevice::ClassTables()};
//     return tables;
//   }
//
// How a row is read and written (ZelSignalIo, ZelParamIo): a getter and a
// setter, each a plain function taking the device as the row's class (a
// captureless lambda, or one made by ZelField on a data member with its
// conversion, or by ZelCall on a member function). A row without a getter
// (setter) leaves reading (writing) to the next row of the number along the
// chain, as a switch passes a number it does not handle to its base; with
// none, Read and GetParam answer false (GetParam gives 0) and writes are
// refused. The access rules: a signal or parameter is read from the rows
// only when its first row's access has Read and written only when it has
// Write (a derived class hides a number of its base with an access of
// None); the `when` of the row whose setter runs names the
// states in which a write is allowed (outside them the write is refused and
// the setter not called); a parameter row with `inRange` passes its setter
// only values inside the DefParam range, also when SetParam is called
// without the range test.
// Rows are constant data: reading a row costs a walk of the chain and one
// indirect call, no allocation.
//
// A class overrides Read, Write, GetParam or SetParam only for the numbers
// whose answer needs real logic (several fields, other devices, events) and
// passes every other number to its base, so the base reaches the rows. A
// row in a derived class is reached only when no base override answers the
// number first: a derived class that gives a new answer for a number a base
// class answers in code overrides the function for it too. The name and unit
// queries and DefParam are overridden only for rows marked kNameByRule,
// kUnitByRule or ZelRange::ByRule.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <span>
#include <type_traits>

#include "Zel4/Dev/zelcodes.h"

// Numbers every device shares.
constexpr int kSigEnable = 1;     // "Enable"
constexpr int kSigConnect = 2;    // "Connect"
constexpr int kSigValue = 3;      // "Value": the device's value
constexpr int kSigValueAlias = 100;  // reads as signal 3
constexpr int kParMinVal = 1;     // "MinVal": lowest value
constexpr int kParMaxVal = 2;     // "MaxVal": highest value

// Units worked out at run time.
// The unit of the device's own signal 3 (the usual unit of a limit).
constexpr ZelUnit kUnitOfValue = -1;
// Answered by the class's SignalUnit/ParamUnit override (e.g. the unit of a
// connected device); the table's chain answers kNoUnit for it.
constexpr ZelUnit kUnitByRule = -2;

// Name worked out at run time (e.g. "Input%u"): the class's SignalName or
// ParamName override answers; the chain answers "- undef -".
constexpr const char* kNameByRule = nullptr;

// What a peer may do with a signal or parameter. The base Read and Write
// (GetParam, SetParam) refuse a number whose first row's access lacks Read
// (Write); an override that answers a number in code keeps to the access of
// its row too.
// A Command write acts (resets a mean, fires something) instead of storing
// the value, so what is read afterwards is not what was written.
enum class ZelAccess : uint8_t {
  None = 0,
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  Command = 6,      // write only, as a command
  ReadCommand = 7,  // read, and a write is a command
};
constexpr bool ZelWritable(ZelAccess a) { return (static_cast<uint8_t>(a) & 2u) != 0; }
constexpr bool ZelReadable(ZelAccess a) { return (static_cast<uint8_t>(a) & 1u) != 0; }
constexpr bool ZelIsCommand(ZelAccess a) { return (static_cast<uint8_t>(a) & 4u) != 0; }

class ZelDevice;

// Row accessors. The device passed is always one of the row's class (the
// row was found in its chain), so the function may cast it to that class.
// A getter stores into value when it is not null and returns whether the
// number reads; a setter returns whether the write was taken.
using ZelGetFn = bool (*)(const ZelDevice& dev, double* value);
using ZelWriteFn = bool (*)(ZelDevice& dev, double value, uint32_t time);
using ZelSetFn = bool (*)(ZelDevice& dev, double value);
// The states in which a write is allowed.
using ZelWhenFn = bool (*)(const ZelDevice& dev);

struct ZelSignalIo {
  ZelGetFn get = nullptr;
  ZelWriteFn set = nullptr;
};

struct ZelParamIo {
  ZelGetFn get = nullptr;
  ZelSetFn set = nullptr;
};

struct ZelSignalSpec {
  int num;
  const char* name;
  ZelUnit unit;
  ZelAccess access;
  ZelSignalIo io = {};
  ZelWhenFn when = nullptr;
};

// How a parameter's default and range are known.
enum class ZelRange : uint8_t {
  Fixed,   // def, min, max of the entry
  ByRule,  // worked out by the class's DefParam override
  None,    // no definition: DefParam false, so a range-tested write refuses it
};

struct ZelParamSpec {
  int num;
  const char* name;
  ZelUnit unit;
  double def;
  double min;
  double max;
  ZelRange range = ZelRange::Fixed;
  // As for signals: Read refuses writes, None hides the number (neither
  // read nor written), Command writes act instead of storing.
  ZelAccess access = ZelAccess::ReadWrite;
  ZelParamIo io = {};
  ZelWhenFn when = nullptr;
  bool inRange = false;  // the setter sees only values DefParam's range holds
};

struct ZelDeviceTables {
  std::span<const ZelSignalSpec> signals;
  std::span<const ZelParamSpec> params;
  const ZelDeviceTables* base = nullptr;  // the tables of the base class

  // The first entry of the number along the chain, or null.
  const ZelSignalSpec* FindSignal(int sig) const;
  const ZelParamSpec* FindParam(int par) const;
  // The first entry of the number along the chain that carries a getter
  // (setter), or null.
  const ZelSignalSpec* FindSignalGetter(int sig) const;
  const ZelSignalSpec* FindSignalSetter(int sig) const;
  const ZelParamSpec* FindParamGetter(int par) const;
  const ZelParamSpec* FindParamSetter(int par) const;
};

// ---------------------------------------------------------------- accessor makers
namespace zelrow {
template <class T>
struct Plain {
  using type = T;
};
template <class T>
struct Plain<std::atomic<T>> {
  using type = T;
};

// A field's value; atomics are loaded with acquire.
template <class T>
T Load(const T& f) {
  return f;
}
template <class T>
T Load(const std::atomic<T>& f) {
  return f.load(std::memory_order_acquire);
}
// Stores into a field; atomics with release.
template <class T, class V>
void Store(T& f, V v) {
  f = v;
}
template <class T, class V>
void Store(std::atomic<T>& f, V v) {
  f.store(v, std::memory_order_release);
}

// The member's class and type.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// The class of a const member function.
template <class M>
struct ConstFnOf;
template <class C, class R>
struct ConstFnOf<R (C::*)() const> {
  using Class = C;
};

// The row's device as its class (the row is reached only through that
// class's chain).
template <class C>
const C& As(const ZelDevice& d) {
  return static_cast<const C&>(d);
}
template <class C>
C& As(ZelDevice& d) {
  return static_cast<C&>(d);
}
}  // namespace zelrow

// Truncates toward zero into 32 bits; NaN gives 0, values beyond the range
// the nearest limit.
constexpr int32_t ZelTrunc32(double v) {
  if (v != v) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// The usual conversion of a written value into a field of type T: a
// boolean is set by any value but 0, an integer takes the value truncated
// (ZelTrunc32), a floating field takes it as it is.
template <class T>
T ZelFromDouble(double v) {
  if constexpr (std::is_same_v<T, bool>)
    return v != 0.0;
  else if constexpr (std::is_integral_v<T>)
    return static_cast<T>(ZelTrunc32(v));
  else
    return static_cast<T>(v);
}

template <class T>
constexpr auto ZelDefaultConv = &ZelFromDouble<T>;

// Accessors on a data member (a plain field or an atomic one): reads give
// the field as a number (a boolean as 1 or 0); writes store the value
// through the conversion and are always taken.
//   ZelField<&Class::member>::Param     getter and setter for a parameter row
//   ZelField<&Class::member>::Signal    getter and setter for a signal row
//   ZelField<&Class::member>::ReadOnly  getter only (either row)
namespace zelrow {
// Holds the lock the class's member function Lock returns, or its mutex
// member Lock (declared mutable), or nothing for a null Lock.
template <auto Lock, class C>
auto Guard(const C& c) {
  if constexpr (std::is_same_v<decltype(Lock), std::nullptr_t>)
    return 0;
  else if constexpr (std::is_member_function_pointer_v<decltype(Lock)>)
    return std::unique_lock((c.*Lock)());
  else   // a pointer to member does not carry mutable: the mutex is
    return std::unique_lock(const_cast<C&>(c).*Lock);
}

template <auto Member, auto Conv, auto Lock>
struct FieldIo {
  using C = typename MemberOf<decltype(Member)>::Class;
  static bool Get(const ZelDevice& d, double* v) {
    const C& c = As<C>(d);
    [[maybe_unused]] auto g = Guard<Lock>(c);
    if (v != nullptr) *v = static_cast<double>(Load(c.*Member));
    return true;
  }
  static bool Set(ZelDevice& d, double v) {
    C& c = As<C>(d);
    [[maybe_unused]] auto g = Guard<Lock>(c);
    Store(c.*Member, Conv(v));
    return true;
  }
  static bool Write(ZelDevice& d, double v, uint32_t) { return Set(d, v); }
  static constexpr ZelParamIo Param{&Get, &Set};
  static constexpr ZelSignalIo Signal{&Get, &Write};
  static constexpr ZelSignalIo ReadOnly{&Get, nullptr};
  static constexpr ZelParamIo ReadOnlyParam{&Get, nullptr};
};
}  // namespace zelrow

template <auto Member,
          typename zelrow::Plain<typename zelrow::MemberOf<decltype(Member)>::Type>::type (*Conv)(double) =
              ZelDefaultConv<typename zelrow::Plain<typename zelrow::MemberOf<decltype(Member)>::Type>::type>>
struct ZelField : zelrow::FieldIo<Member, Conv, nullptr> {};

// As ZelField, for a field the class's threads share under a mutex: read
// and written under the lock that the class's member function Lock returns
// (e.g. ZelLockedField<&C::gain, &C::StepLock>::Param), or under its mutex
// member (ZelLockedField<&C::gain, &C::mx>, the mutex mutable).
template <auto Member, auto Lock,
          typename zelrow::Plain<typename zelrow::MemberOf<decltype(Member)>::Type>::type (*Conv)(double) =
              ZelDefaultConv<typename zelrow::Plain<typename zelrow::MemberOf<decltype(Member)>::Type>::type>>
struct ZelLockedField : zelrow::FieldIo<Member, Conv, Lock> {};

// A getter on a const member function that returns a number (or a boolean),
// and a setter on a member function that takes one (its return value, when
// it returns bool, says whether the write was taken).
template <auto Fn>
struct ZelCall;
template <class C, class R, R (C::*Fn)() const>
struct ZelCall<Fn> {
  static bool Get(const ZelDevice& d, double* v) {
    if (v != nullptr) *v = static_cast<double>((zelrow::As<C>(d).*Fn)());
    return true;
  }
};
template <class C, class R, class A, R (C::*Fn)(A)>
struct ZelCall<Fn> {
  static bool Set(ZelDevice& d, double v) {
    if constexpr (std::is_same_v<R, bool>)
      return (zelrow::As<C>(d).*Fn)(ZelFromDouble<std::decay_t<A>>(v));
    else {
      (zelrow::As<C>(d).*Fn)(ZelFromDouble<std::decay_t<A>>(v));
      return true;
    }
  }
};

// A getter of bit N of the word a const member function gives, as 1 or 0
// (the bit signals of a port or a status word):
//   ZelBitOf<&Class::Word, N>
template <auto Fn, unsigned N>
bool ZelBitOf(const ZelDevice& d, double* v) {
  using C = typename zelrow::ConstFnOf<decltype(Fn)>::Class;
  static_assert(N < 32, "a bit of a 32-bit word");
  if (v != nullptr) *v = static_cast<double>((static_cast<uint32_t>((zelrow::As<C>(d).*Fn)()) >> N) & 1u);
  return true;
}

// Accessors from small functions of the row's class C (captureless
// lambdas, written in place):
//   ZelGetBy<C, [](const C& c) { return <number or bool>; }>
//   ZelSetBy<C, [](C& c, double v) { ...; }>           parameter setter
//   ZelWriteBy<C, [](C& c, double v) { ...; }>         signal setter
//   ZelWriteBy<C, [](C& c, double v, uint32_t t) {...}> one that uses the
//                                                      write's due time
//   ZelWhenBy<C, [](const C& c) { return <bool>; }>    states of a write
// A getter function returning bool says whether the number reads through
// an out-value: [](const C& c, double* v) -> bool. A setter function
// returning bool says whether the write was taken; one returning nothing
// always takes it.
template <class C, auto F>
bool ZelGetBy(const ZelDevice& d, double* v) {
  const C& c = zelrow::As<C>(d);
  if constexpr (std::is_invocable_v<decltype(F), const C&, double*>) {
    return F(c, v);
  } else {
    if (v != nullptr) *v = static_cast<double>(F(c));
    return true;
  }
}
template <class C, auto F>
bool ZelSetBy(ZelDevice& d, double v) {
  C& c = zelrow::As<C>(d);
  if constexpr (std::is_same_v<decltype(F(c, v)), bool>) {
    return F(c, v);
  } else {
    F(c, v);
    return true;
  }
}
template <class C, auto F>
bool ZelWriteBy(ZelDevice& d, double v, uint32_t time) {
  if constexpr (std::is_invocable_v<decltype(F), C&, double, uint32_t>) {
    C& c = zelrow::As<C>(d);
    if constexpr (std::is_same_v<decltype(F(c, v, time)), bool>) {
      return F(c, v, time);
    } else {
      F(c, v, time);
      return true;
    }
  } else {
    return ZelSetBy<C, F>(d, v);
  }
}
template <class C, auto F>
bool ZelWhenBy(const ZelDevice& d) {
  return F(zelrow::As<C>(d));
}

// Accessors of a number that neither reads nor takes a value, for a class
// that takes away what its base offers. Unlike an access of None (which
// reads as 0) they leave the caller's value as it was.
inline bool ZelNoGet(const ZelDevice&, double*) { return false; }
inline bool ZelNoSet(ZelDevice&, double) { return false; }
constexpr ZelParamIo ZelNoParam{&ZelNoGet, &ZelNoSet};

// A published row of a base class with accessors added, for a derived
// class that gives the number its behaviour.
constexpr ZelParamSpec ZelWithIo(ZelParamSpec row, ZelParamIo io, ZelWhenFn when = nullptr) {
  row.io = io;
  row.when = when;
  return row;
}
constexpr ZelSignalSpec ZelWithIo(ZelSignalSpec row, ZelSignalIo io, ZelWhenFn when = nullptr) {
  row.io = io;
  row.when = when;
  return row;
}
