// The allocation of Task frames: frames up to 1 KiB are taken from and given
// back to per-size free lists, so a Task per message costs no trip to the
// general allocator.
#include <cstddef>
#include <new>

#include "vexor/bind/task.hpp"

namespace vexor::bind::task_detail {

namespace {

constexpr std::size_t kFrameGrain = 64;
constexpr std::size_t kFrameClasses = 16;  // frames up to 1 KiB are kept
constexpr int kFramesKept = 32;            // per class

struct FrameCache {
  void* head[kFrameClasses] = {};
  int count[kFrameClasses] = {};
  ~FrameCache() {
    for (std::size_t k = 0; k < kFrameClasses; ++k) {
      while (void* f = head[k]) {
        head[k] = *static_cast<void**>(f);
        ::operator delete(f);
      }
    }
  }
};

// Frames are made and released with the interpreter lock held (the rule of
// Tasks), and the lock guards this cache: a per-thread cache would cost a
// thread-local lookup (a call, in a module loaded at run time) per frame.
FrameCache g_frames;

}  // namespace

void* frame_alloc(std::size_t size) {
  std::size_t k = (size - 1) / kFrameGrain;
  if (size == 0 || k >= kFrameClasses) return ::operator new(size);
  FrameCache& cache = g_frames;
  if (void* f = cache.head[k]) {
    cache.head[k] = *static_cast<void**>(f);
    --cache.count[k];
    return f;
  }
  return ::operator new((k + 1) * kFrameGrain);
}

void frame_free(void* frame, std::size_t size) noexcept {
  std::size_t k = (size - 1) / kFrameGrain;
  if (size == 0 || k >= kFrameClasses) {
    ::operator delete(frame);
    return;
  }
  FrameCache& cache = g_frames;
  if (cache.count[k] >= kFramesKept) {
    ::operator delete(frame);
    return;
  }
  *static_cast<void**>(frame) = cache.head[k];
  cache.head[k] = frame;
  ++cache.count[k];
}

}  // namespace vexor::bind::task_detail
