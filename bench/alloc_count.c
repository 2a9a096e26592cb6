/* Preloaded into kova by bench/whole_run.py (LD_PRELOAD): counts the heap
 * allocations of a run, and those made between the two clock() calls that
 * bracket the training loop, and follows the heap's peak (bytes in use, as
 * malloc_usable_size has them). Writes one line to the file named by
 * KOVA_ALLOC_REPORT when the process exits. */
/* NOLINTBEGIN(bugprone-reserved-identifier): the C library's own names,
 * which this file exists to stand in front of. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
/* NOLINTEND(bugprone-reserved-identifier) */

static unsigned long long allocations, inLoop, clockCalls;
static size_t live, peak;

static void counted(void* block, int isNew) {
  if (block == NULL) return;
  live += malloc_usable_size(block);
  if (live > peak) peak = live;
  if (isNew) {
    ++allocations;
    if (clockCalls == 1) ++inLoop;
  }
}

void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  counted(block, 1);
  return block;
}

void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  counted(block, 1);
  return block;
}

void* realloc(void* old, size_t size) {
  if (old != NULL) live -= malloc_usable_size(old);
  void* block = __libc_realloc(old, size);
  counted(block, 1);
  return block;
}

void free(void* block) {
  if (block != NULL) live -= malloc_usable_size(block);
  __libc_free(block);
}

clock_t clock(void) {
  static clock_t (*real)(void);
  if (real == NULL) real = (clock_t(*)(void))dlsym(RTLD_NEXT, "clock");
  ++clockCalls;
  return real();
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("KOVA_ALLOC_REPORT");
  if (path == NULL) return;
  FILE* file = fopen(path, "w");
  if (file == NULL) return;
  fprintf(file, "%llu %llu %zu\n", allocations, inLoop, peak);
  fclose(file);
}
