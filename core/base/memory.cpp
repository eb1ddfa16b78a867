#include "core/base/memory.h"

// Any C library header says which C library this is.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kivotra::base {

void returnFreedMemory() {
#if defined(__GLIBC__)
  // Trims every arena, the writer thread's as well as the main thread's.
  malloc_trim(0);
#endif
}

}  // namespace kivotra::base
