// One configurable class of a domain, named by its configuration keyword.
//
// CreateInstance reads the object line in progress with the attribute
// readers and creates one object; RecallInstance writes one object's
// attributes with the attribute writers, so a dump can be read back.
//
// Attributes are a token "-" and the name followed by the value token.
// Readers take the name without the "-" and match it ignoring case; the two
// tokens of an attribute read successfully are removed, so whatever is left
// after CreateInstance makes the line fail with "unknown token".
//
// A double quote only delimits a string value: a token that holds one must
// be one whole quoted string ('"', a text without '"', '"'). Parse refuses a
// line with any other such token (a string whose closing quote a comment
// cut off, a lone quote, a quote inside a word) with "Stringformat error"
// on that token before CreateInstance runs, so no object is made of the
// line and every string an object reads can be written back by a dump.
//
// The entry in progress (token list, output stream of a recall) belongs to
// the type that Parse or Recall was called on; the readers and writers work
// on it and do nothing outside a Parse or Recall of their own type. Parse
// and Recall hold the engine lock (CfgEngineLock, cfgtypehost.h) for their
// whole run, so only the thread running them sees the entry; a reader or
// writer called from another thread waits for the lock and then finds none.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "lib/core/lang/dstr.h"

class CfgDomain;
class CfgToken;

// The object line of one Parse or Recall. Lives on the stack of that call;
// the type points at it while the call runs.
struct CfgEntry {
  CfgToken* tokens = nullptr;   // the line's tokens (not owned)
  FILE* out = nullptr;          // where PutNewLine writes (a recall into a dump)
  bool writeFailed = false;     // a line written by PutNewLine failed
  std::vector<dstr>* refs = nullptr;  // what a recall names (NoteRef), when kept
};

class CfgTypeBase {
 public:
  explicit CfgTypeBase(char const* name);
  // Leaves the domain's type list.
  virtual ~CfgTypeBase();
  CfgTypeBase(CfgTypeBase const&) = delete;
  CfgTypeBase& operator=(CfgTypeBase const&) = delete;

  virtual unsigned InstanceCount() = 0;
  virtual bool GetInstanceName(unsigned index, dstr* name) = 0;
  // Reads the entry in progress (CurrentTokens) and creates one object;
  // true on success.
  virtual bool CreateInstance() = 0;
  // Writes the attributes of one object into the entry in progress.
  // Base: nothing, false.
  virtual bool RecallInstance(unsigned index);

  char const* Name() const { return name; }
  CfgDomain* Domain() const { return domain; }

  // Makes tokens this type's entry in progress and calls CreateInstance;
  // false when a token holds a stray double quote ("Stringformat error" on
  // it; CreateInstance is not called), when CreateInstance fails, or when
  // tokens are left over ("unknown token" on the first of them).
  bool Parse(CfgToken* tokens);
  // Makes tokens and out this type's entry in progress, clears the tokens
  // and calls
  // RecallInstance(index). False also when a line written by PutNewLine
  // failed.
  // refs, when given, receives the names the object refers to (NoteRef).
  bool Recall(unsigned index, CfgToken* tokens, FILE* out, std::vector<dstr>* refs = nullptr);
  // Writes the pending tokens as one object line (when the type has a
  // domain and the recall in progress has an output stream), then clears
  // them. For types
  // whose objects take several lines.
  void PutNewLine();

  // Event 13/3003 "ssi": text, file name, line of the line in progress.
  void CfgMessage(char const* text) const;
  void CfgMessage(dstr const& text) const;   // text cut to 63 characters

  // What the optional number readers say about a value that is not a
  // number: nothing (the attribute may take a word as well, read next), or
  // event 3006 "Not a number" naming the value. A number that does not fit
  // (3006 "Number out of range") is named either way.
  enum class BadNumber { Quiet, Named };

  // Attribute readers (see the table in cfgtype.cpp).
  int32_t GetLong(char const* name) const;
  bool GetLong(char const* name, int32_t* value, BadNumber bad = BadNumber::Quiet) const;
  float GetFloat(char const* name) const;
  bool GetFloat(char const* name, float* value, BadNumber bad = BadNumber::Quiet) const;
  dstr GetString(char const* name) const;
  bool GetString(char const* name, dstr* value) const;
  bool GetBool(char const* name) const;
  // True when the entry in progress still holds the attribute: after a
  // reader, one whose value was refused (a read value is removed).
  bool HasAttribute(char const* name) const;

  // Attribute writers: append to the token list in progress.
  void PutLong(char const* name, int32_t v) const;
  void PutFloat(char const* name, float v) const;
  void PutBool(char const* name, bool v) const;
  void PutString(char const* name, dstr const& v) const;
  // Tells the recall in progress that the object refers to the object of
  // that name (a device, a curve, a set; a device's own name, without a
  // signal): a dump writes the object after the one that bears the name, so that the
  // reference resolves when the dump is loaded. Writes nothing.
  void NoteRef(dstr const& name) const;

  // The token list of this type's Parse or Recall in progress (null outside
  // one).
  CfgToken* CurrentTokens() const;

 private:
  friend class CfgDomain;
  CfgDomain* domain = nullptr;
  char const* name;
  CfgEntry* entry = nullptr;   // of the Parse or Recall in progress; engine lock

};
