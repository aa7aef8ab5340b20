/*
 * Holds bytes in one malloc'd array sized in whole blocks, and counts those blocks process-wide.
 * append, resize and replace write through data_ after grow has made room; grow moves the contents
 * to a new array, so pointers from data() go stale whenever blocks_ changes. A blocks_ of 0 means
 * data_ points at the shared static empty_, which must not be freed. Buffer, with 16384-byte
 * blocks and at most 65536 of them, tops out at 1073741824 bytes, which fits the 32-bit size_.
 */
#ifndef BASE_MARSHAL_BLOCK_BUFFER_H_
#define BASE_MARSHAL_BLOCK_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace xbase {

// Process-wide counters of the blocks all buffers hold; informational only.
struct BlockCounters {
  static std::atomic<int64_t> current;
  static std::atomic<int64_t> peak;
  static void Add(int64_t blocks);
};

template <uint32_t kBlockSize>
struct default_block_allocator_malloc_free {
  static constexpr uint32_t block_size = kBlockSize;
  static char* allocate(size_t bytes) { return static_cast<char*>(std::malloc(bytes)); }
  static void deallocate(char* p) { std::free(p); }
};

// One contiguous byte array growing in whole blocks, up to kMaxBlocks.
// Growth failures are reported by the bool results; used by one thread at
// a time.
template <typename Allocator, uint32_t kMaxBlocks>
class BlockBuffer {
 public:
  static constexpr uint32_t kBlockSize = Allocator::block_size;
  static constexpr uint32_t kMaxBlockCount = kMaxBlocks;
  static constexpr uint64_t kMaxBytes = static_cast<uint64_t>(kMaxBlocks) * kBlockSize;

  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  ~BlockBuffer() {
    if (blocks_ != 0) {
      Allocator::deallocate(data_);
      BlockCounters::Add(-static_cast<int64_t>(blocks_));
    }
  }

  char* data() { return data_; }
  const char* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t blocks() const { return blocks_; }
  uint64_t capacity() const { return static_cast<uint64_t>(blocks_) * kBlockSize; }
  bool empty() const { return size_ == 0; }

  bool append(const void* bytes, size_t n) {
    // Checked here as well as in grow, so that a length past the ceiling
    // visibly never reaches the copy.
    if (n > kMaxBytes - size_) return false;
    if (!grow(n)) return false;
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += static_cast<uint32_t>(n);
    return true;
  }

  bool reserve(size_t n) {
    if (n <= capacity()) return true;
    // grow counts from size_, not from capacity, so the free space is added back. With one
    // 16384-byte block and size 10000, reserve(20000) asks for 3616 + 6384 = 10000 more bytes and
    // gets a second block.
    return grow(n - capacity() + free_space());
  }

  bool resize(size_t n) {
    if (n > size_) {
      if (!grow(n - size_)) return false;
      std::memset(data_ + size_, 0, n - size_);
    }
    size_ = static_cast<uint32_t>(n);
    return true;
  }

  bool replace(size_t pos, const void* bytes, size_t n) {
    if (pos + n < size_) {
      std::memcpy(data_ + pos, bytes, n);
      return true;
    }
    uint32_t old_size = size_;
    // Cuts the tail so that append writes from pos: with size 10, pos 8 and n 4, size_ drops to 8
    // and ends at 12. A failed append has copied nothing, so restoring size_ brings the old
    // contents back.
    if (pos < size_) size_ = static_cast<uint32_t>(pos);
    if (append(bytes, n)) return true;
    size_ = old_size;
    return false;
  }

 private:
  uint64_t free_space() const { return capacity() - size_; }

  // Makes room for n more bytes.
  bool grow(size_t n) {
    if (n == 0 || free_space() >= n) return true;
    uint64_t need = n - free_space();
    uint64_t count = blocks_ + need / kBlockSize + (need % kBlockSize != 0 ? 1 : 0);
    if (count > kMaxBlocks) return false;
    // Allocates before freeing the old array, so a failure leaves the buffer as it was.
    char* fresh = Allocator::allocate(static_cast<size_t>(count * kBlockSize));
    if (fresh == nullptr) return false;
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    if (blocks_ != 0) Allocator::deallocate(data_);
    BlockCounters::Add(static_cast<int64_t>(count - blocks_));
    data_ = fresh;
    blocks_ = static_cast<uint32_t>(count);
    return true;
  }

  static char empty_[1];
  char* data_ = empty_;
  uint32_t size_ = 0;
  uint32_t blocks_ = 0;
};

template <typename Allocator, uint32_t kMaxBlocks>
char BlockBuffer<Allocator, kMaxBlocks>::empty_[1] = {0};

using Buffer = BlockBuffer<default_block_allocator_malloc_free<16384>, 65536>;

}  // namespace xbase

#endif  // BASE_MARSHAL_BLOCK_BUFFER_H_
