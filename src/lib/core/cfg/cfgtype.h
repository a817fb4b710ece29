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
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/core/lang/dstr.h"

class CfgDomain;
class CfgToken;

class CfgTypeBase {
 public:
  explicit CfgTypeBase(char const* name);
  // Leaves the domain's type list.
  virtual ~CfgTypeBase();
  CfgTypeBase(CfgTypeBase const&) = delete;
  CfgTypeBase& operator=(CfgTypeBase const&) = delete;

  virtual unsigned InstanceCount() = 0;
  virtual bool GetInstanceName(unsigned index, dstr* name) = 0;
  // Reads the current token list and creates one object; true on success.
  virtual bool CreateInstance() = 0;
  // Writes the attributes of one object into the current token list.
  // Base: nothing, false.
  virtual bool RecallInstance(unsigned index);

  char const* Name() const { return name; }
  CfgDomain* Domain() const { return domain; }

  // Makes tokens current and calls CreateInstance; false when it fails or
  // when tokens are left over ("unknown token" on the first of them).
  bool Parse(CfgToken* tokens);
  // Makes tokens and out current, clears the tokens and calls
  // RecallInstance(index). False also when a line written by PutNewLine
  // failed.
  bool Recall(unsigned index, CfgToken* tokens, FILE* out);
  // Writes the pending tokens as one object line (when the type has a
  // domain and an output stream is current), then clears them. For types
  // whose objects take several lines.
  void PutNewLine();

  // Event 13/3003 "ssi": text, file name, line of the line in progress.
  void CfgMessage(char const* text) const;
  void CfgMessage(dstr const& text) const;   // text cut to 63 characters

  // Attribute readers (see the table in cfgtype.cpp).
  int32_t GetLong(char const* name) const;
  bool GetLong(char const* name, int32_t* value) const;
  float GetFloat(char const* name) const;
  bool GetFloat(char const* name, float* value) const;
  dstr GetString(char const* name) const;
  bool GetString(char const* name, dstr* value) const;
  bool GetBool(char const* name) const;

  // Attribute writers: append to the current token list.
  void PutLong(char const* name, int32_t v) const;
  void PutFloat(char const* name, float v) const;
  void PutBool(char const* name, bool v) const;
  void PutString(char const* name, dstr const& v) const;

  // The token list of the Parse or Recall in progress (null outside one).
  static CfgToken* CurrentTokens();

 private:
  friend class CfgDomain;
  CfgDomain* domain = nullptr;
  char const* name;
};
