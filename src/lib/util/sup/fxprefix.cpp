// Name prefix of a fixed-device manager.
#include "lib/util/sup/fxprefix.h"

FxPrefix::FxPrefix(const char* text) : prefix(text), second(text) {}

FxPrefix::FxPrefix(const dstr& text) : prefix(text), second(text) {}

FxPrefix::FxPrefix(const char* text, const char* alias) : prefix(text), second(alias) {}
