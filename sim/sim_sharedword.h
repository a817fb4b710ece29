// A 32-bit word shared between processes through a mapped file, kept safe
// from the file changing under the mapping.
//
// Whoever may write a file can truncate it while another process has it
// mapped; that process's next access to the page then raises SIGBUS, which
// would end it. Words mapped here are guarded: a bus error while a thread
// accesses such a word puts an anonymous zero page in place of the word's
// page and the access goes on there, so the process stops sharing that
// word (it is "detached") and never ends for it. A bus error anywhere
// else goes on to the handler that was there before (by default: the
// process ends with SIGBUS).
#pragma once

#include <cstdint>

namespace zelplat {

// Maps the first 4 bytes of the open file fd shared for reading and writing
// and guards the page; null when it cannot (the mapping fails, or too many
// words are mapped already). The file's size is not checked here. Any thread.
uint32_t* MapSharedWord(int fd);

// Reads, adds to and writes a word of MapSharedWord (atomic, relaxed). A
// word is used through these only: a bus error is taken for the word's
// only while the calling thread is inside one of them (the address a fault
// reports is not exact everywhere, e.g. under an emulator).
uint32_t SharedWordLoad(uint32_t* word);
void SharedWordAdd(uint32_t* word, uint32_t n);
void SharedWordStore(uint32_t* word, uint32_t value);

// Unmaps a word of MapSharedWord (null: nothing) and sets it to null. Only
// while no thread uses the word.
void UnmapSharedWord(uint32_t*& word);

// True once a bus error on the word's page replaced the file's page: the
// word no longer reaches the file.
bool SharedWordDetached(uint32_t const* word);

}  // namespace zelplat
