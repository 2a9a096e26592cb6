// Malloc'ed blocks owned by a scope: released on every way out of it, a
// failure's included.
#ifndef KOVA_BLOCK_H
#define KOVA_BLOCK_H

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "kova/kova.h"

namespace kova {

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};

template <class T>
using Block = std::unique_ptr<T[], FreeMemory>;

// A block of `count` T from allocate(): fails with ErrorKind::Memory,
// naming `what`, when it cannot be had.
template <class T>
Block<T> takeBlock(std::size_t count, const char* what) {
  return Block<T>(static_cast<T*>(allocate(count, sizeof(T), what)));
}

}  // namespace kova

#endif  // KOVA_BLOCK_H
