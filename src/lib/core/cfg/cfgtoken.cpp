// The token list of one logical configuration line.
#include "lib/core/cfg/cfgtoken.h"

#include <cstring>
#include <string>
#include <vector>

#include "OS/elog.h"
#include "lib/core/cfg/cfgcodes.h"
#include "lib/core/lang/str_buf.h"

namespace {

CfgToken::Quotes QuotesOf(char const* s, size_t n) {
  char const* q = static_cast<char const*>(memchr(s, '"', n));
  if (q == nullptr) return CfgToken::Quotes::None;
  bool const whole = n >= 2 && q == s && s[n - 1] == '"' && memchr(s + 1, '"', n - 1) == s + n - 1;
  return whole ? CfgToken::Quotes::String : CfgToken::Quotes::Stray;
}

// The position of the first used token equal to text (ignoring case).
template <class Text>
bool FindText(CfgToken& list, Text const& text, unsigned* pos) {
  unsigned const n = list.Count();
  for (unsigned i = 0; i < n; ++i) {
    if (list[i].Text() == text) {
      if (pos != nullptr) *pos = i;
      return true;
    }
  }
  return false;
}

}  // namespace

CfgToken::CfgToken(CfgToken* h) : head(h != nullptr ? h : this) {}

CfgToken::~CfgToken() {
  // Iteratively, so that a very long chain cannot exhaust the stack.
  CfgToken* n = next;
  next = nullptr;
  while (n != nullptr) {
    CfgToken* after = n->next;
    n->next = nullptr;
    delete n;
    n = after;
  }
}

void CfgToken::Add(char const* file, unsigned lineNum, dstr const& lineText) {
  std::vector<char> copy(strlen(lineText) + 1);
  lineText.CopyTo(copy.data(), static_cast<unsigned>(copy.size()));
  AddLine(file, lineNum, copy.data());
}

void CfgToken::AddLine(char const* file, unsigned lineNum, char const* s) {
  str_buf<kFileNameMax + 1> f(file != nullptr ? file : "");
  memcpy(head->fileName, f.c_str(), sizeof head->fileName);
  if (s == nullptr) return;
  std::string token;
  CfgEachToken(s, strlen(s), [&](size_t start, size_t len) {
    token.assign(s + start, len);
    head->Add(token.c_str(), lineNum, static_cast<unsigned>(start));
  });
}

// The node a new token goes into: the first unused one, else a new one at
// the end of the chain. The search starts where the head knows that all
// nodes before are used.
CfgToken* CfgToken::FreeNode() {
  for (CfgToken* n = head->freeFrom; n != nullptr; n = n->next) {
    if (!n->used) {
      head->freeFrom = n->next;   // n is about to be used
      return n;
    }
  }
  CfgToken* n = new CfgToken(head);
  n->index = head->last->index + 1;
  head->last->next = n;
  head->last = n;
  head->freeFrom = nullptr;
  return n;
}

void CfgToken::MarkUsed(CfgToken* n) {
  if (n->used) return;
  n->used = true;
  ++head->usedCount;
  if (n->index < head->cursor->index) ++head->cursorBefore;
}

void CfgToken::Remove() {
  if (!used) return;
  used = false;
  --head->usedCount;
  if (index < head->cursor->index) --head->cursorBefore;
  if (head->freeFrom == nullptr || index < head->freeFrom->index) head->freeFrom = this;
}

void CfgToken::Add(dstr const& token, unsigned lineNum, unsigned col) {
  // The characters, for the quotes: most tokens fit the buffer on the stack.
  unsigned const len = strlen(token);
  char small[64];
  std::vector<char> large(len < sizeof small ? 0 : len + 1);
  char* chars = large.empty() ? small : large.data();
  token.CopyTo(chars, len + 1);
  CfgToken* n = FreeNode();
  MarkUsed(n);
  n->line = lineNum;
  n->column = col;
  n->quotes = QuotesOf(chars, len);
  n->text = token;
}

void CfgToken::Add(char const* token, unsigned lineNum, unsigned col) {
  CfgToken* n = FreeNode();
  MarkUsed(n);
  n->line = lineNum;
  n->column = col;
  if (token == nullptr) token = "";
  size_t const len = strlen(token);
  n->quotes = QuotesOf(token, len);
  // A reused node often gets the text it already holds (the attribute names
  // of a section's lines): keep it rather than give it up to the string pool
  // and take it again.
  if (n->text.HasText() && strlen(n->text) == len) {
    char same[64];
    if (len < sizeof same) {
      n->text.CopyTo(same, sizeof same);
      if (memcmp(same, token, len) == 0) return;
    }
  }
  n->text = token;
}

unsigned CfgToken::Count() const { return head->usedCount; }

// From the node last found when i is not before it, else from the head.
CfgToken& CfgToken::operator[](unsigned i) {
  CfgToken* n = head;
  unsigned pos = 0;
  if (i >= head->cursorBefore) {
    n = head->cursor;
    pos = head->cursorBefore;
  }
  for (; n != nullptr; n = n->next) {
    if (!n->used) continue;
    if (pos == i) {
      head->cursor = n;
      head->cursorBefore = i;
      return *n;
    }
    ++pos;
  }
  return *head;
}

bool CfgToken::Find(dstr const& t, unsigned* pos) { return FindText(*this, t, pos); }
bool CfgToken::Find(char const* t, unsigned* pos) { return FindText(*this, t, pos); }

void CfgToken::Clear() {
  for (CfgToken* n = head; n != nullptr; n = n->next) n->used = false;
  head->usedCount = 0;
  head->freeFrom = head;
  head->cursor = head;
  head->cursorBefore = 0;
}

void CfgToken::Error(char const* what) {
  str_buf<kErrorTokenMax + 1> tok(text);
  Elog::Error(kCfgElogModule, cfgevent::TokenError, "sssii", what, tok.c_str(), head->fileName, static_cast<int>(line),
              static_cast<int>(column + 1));
}

