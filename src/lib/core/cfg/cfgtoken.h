// The token list of one logical configuration line and the tokeniser of a
// physical line: the unit the reader, the writers and the types share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/lang/dstr.h"

// Token list of one logical line. The object the caller holds is the first
// node and the head of the chain; further nodes are appended as needed and
// reused (a removed token only clears its used flag). Positions count used
// nodes only. The head keeps the count of used nodes, where the first unused
// node may be and the node last found by position, so that adding a token,
// counting them and taking them by rising position (or always the first
// after removing it) cost no walk over the whole chain.
class CfgToken {
 public:
  static constexpr unsigned kFileNameMax = 63;   // characters kept of a file name
  static constexpr unsigned kErrorTokenMax = 79; // characters of a token in events

  explicit CfgToken(CfgToken* head = nullptr);
  ~CfgToken();   // deletes the nodes after this one
  CfgToken(CfgToken const&) = delete;
  CfgToken& operator=(CfgToken const&) = delete;

  // Tokenises one physical line: stores the file name in the head node,
  // drops everything from the first "#" (also inside quotes) and appends
  // the tokens with the line number and their 0-based column.
  void Add(char const* fileName, unsigned line, dstr const& text);
  // The same for a line given as characters (the reader's line buffer).
  void AddLine(char const* fileName, unsigned line, char const* text);
  // Stores one token in the first unused node, appending a node when all
  // are used.
  void Add(dstr const& token, unsigned line, unsigned column);
  void Add(char const* token, unsigned line, unsigned column);

  unsigned Count() const;
  // The i-th used node; the head when there is none.
  CfgToken& operator[](unsigned i);
  // True and the position of the first used token equal to text (ignoring
  // case).
  bool Find(dstr const& text, unsigned* pos);
  bool Find(char const* text, unsigned* pos);
  void Remove();
  void Clear();

  // False for the separators TAB, LF, CR, blank and ",".
  static bool IsToken(char c) { return !(c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','); }

  // How the token holds double quotes: none, as one whole quoted string
  // ('"', a text without '"', '"'), or any other way (stray).
  enum class Quotes : uint8_t { None, String, Stray };
  Quotes QuoteKind() const { return quotes; }

  unsigned LineNum() const { return line; }
  unsigned Column() const { return column; }
  dstr const& Text() const { return text; }
  bool Used() const { return used; }
  char const* CfgFileName() const { return head->fileName; }

  // Event 13/3004 "sssii": text, this token (cut to 79 characters), file
  // name, line, column counted from 1.
  void Error(char const* text);

 private:
  CfgToken* FreeNode();
  void MarkUsed(CfgToken* node);

  bool used = false;
  unsigned index = 0;   // place in the chain (the head is 0)
  char fileName[kFileNameMax + 1] = {0};
  unsigned line = 0;
  unsigned column = 0;
  Quotes quotes = Quotes::None;   // of text
  dstr text;
  CfgToken* head;
  CfgToken* next = nullptr;
  // Kept in the head only:
  unsigned usedCount = 0;
  CfgToken* last = this;       // of the chain
  CfgToken* freeFrom = this;   // every node before it is used; null: all are
  CfgToken* cursor = this;     // node last found by position
  unsigned cursorBefore = 0;   // used nodes before cursor
};

// Calls take(start, length) for every token of a physical line of n bytes:
// the text runs to the first NUL or "#" (the rest is a comment, also inside
// quotes), without the line's own end (an unclosed quote runs to it). At a
// double quote the token runs to the next one, included; any other token
// runs up to the next separator. The character after a token is skipped (a
// separator in well-formed text).
template <class Take>
void CfgEachToken(char const* s, size_t n, Take&& take) {
  size_t len = 0;
  while (len < n && s[len] != 0 && s[len] != '#') ++len;
  while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
  size_t i = 0;
  while (i < len) {
    if (!CfgToken::IsToken(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    if (s[i] == '"') {
      ++i;
      while (i < len && s[i] != '"') ++i;
      if (i < len) ++i;   // the closing quote belongs to the token
    } else {
      while (i < len && CfgToken::IsToken(s[i])) ++i;
    }
    take(start, i - start);
    ++i;
  }
}

