/*
 * Counts latencies by size and reads percentiles back from the counts. Add maps a sample to a
 * bucket, and Percentile walks the buckets upwards until the wanted rank is reached, then asks
 * BucketValue for a latency to report. The two mappings mirror each other, so they must change
 * together.
 */
#include "load/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace vel_load {

namespace {

// Below 2^kExactBits every microsecond has its bucket; above, each power
// of two is cut into kHalf buckets.
constexpr uint32_t kExactBits = 7;
constexpr uint64_t kExact = uint64_t{1} << kExactBits;
constexpr uint64_t kHalf = kExact / 2;
// Samples above 2^40 µs (12 days) land in the last bucket.
constexpr uint32_t kTopBit = 40;
constexpr size_t kBuckets = kExact + (kTopBit - kExactBits + 1) * kHalf;

uint32_t HighestBit(uint64_t v) { return 63 - static_cast<uint32_t>(__builtin_clzll(v)); }

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBuckets, 0) {}

size_t LatencyHistogram::BucketOf(uint64_t micros) {
  if (micros < kExact) return static_cast<size_t>(micros);
  const uint32_t shift = HighestBit(micros) - (kExactBits - 1);
  // For 1000 µs the highest bit is 9, so shift is 3 and 1000 >> 3 = 125: bucket 128 + 2 * 64 + 61
  // = 317. BucketValue(317) gets back shift 3 and sub 125, and gives 1000 + 3 = 1003.
  const size_t bucket = kExact + (shift - 1) * kHalf + ((micros >> shift) - kHalf);
  return std::min(bucket, kBuckets - 1);
}

uint64_t LatencyHistogram::BucketValue(size_t bucket) {
  if (bucket < kExact) return bucket;
  const uint32_t shift = static_cast<uint32_t>((bucket - kExact) / kHalf) + 1;
  const uint64_t sub = (bucket - kExact) % kHalf + kHalf;
  // The middle of the bucket's range.
  return (sub << shift) + ((uint64_t{1} << shift) - 1) / 2;
}

void LatencyHistogram::Add(uint64_t micros) {
  ++buckets_[BucketOf(micros)];
  ++count_;
  max_ = std::max(max_, micros);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(wanted));
  uint64_t seen = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A bucket's middle can lie above the largest sample, hence the cap.
    if (seen >= rank) return std::min(BucketValue(i), max_);
  }
  return max_;
}

}  // namespace vel_load
