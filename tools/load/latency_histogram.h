#ifndef LOAD_LATENCY_HISTOGRAM_H_
#define LOAD_LATENCY_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vel_load {

// Latencies in microseconds, counted in buckets that are exact below 128 µs
// and about 1.5 % wide above (64 buckets per power of two), so that a run of
// any length costs a fixed 18 KiB per thread. Each thread fills its own;
// they are merged after the threads have been joined.
class LatencyHistogram {
 public:
  LatencyHistogram();

  void Add(uint64_t micros);
  void Merge(const LatencyHistogram& other);

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // The value below which `fraction` (0 to 1) of the samples lie, to the
  // bucket's precision; 0 without samples. The largest sample is exact.
  uint64_t Percentile(double fraction) const;

 private:
  static size_t BucketOf(uint64_t micros);
  static uint64_t BucketValue(size_t bucket);

  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace vel_load

#endif  // LOAD_LATENCY_HISTOGRAM_H_
