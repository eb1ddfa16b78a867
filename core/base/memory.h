#pragma once

// Memory the program has freed, handed back to the system.

namespace kivotra::base {

// The allocator keeps memory that was freed for later use. After work that briefly needed far
// more than the program holds afterwards (loading a large history, serialising it for a page, a
// full write of a large record) that memory would stay counted against the program for as long
// as it runs; this gives it back. It walks the allocator's free lists: call it after such work,
// not often. Any thread.
void returnFreedMemory();

}  // namespace kivotra::base
