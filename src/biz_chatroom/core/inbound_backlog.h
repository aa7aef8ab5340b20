#ifndef BIZ_CHATROOM_CORE_INBOUND_BACKLOG_H_
#define BIZ_CHATROOM_CORE_INBOUND_BACKLOG_H_

#include <atomic>
#include <cstdint>

#include "base/memory/ref_count.h"
#include "base/synchronization/lock.h"

namespace xbiz {

// Above either bound the link stops reading; below both low marks it reads
// again. Each queued frame costs a few hundred bytes besides its body, so
// a flood holds a few MiB at most.
constexpr uint64_t kInboundHoldFrames = 4096;
constexpr uint64_t kInboundHoldBytes = 8u << 20;
constexpr uint64_t kInboundResumeFrames = kInboundHoldFrames / 4;
constexpr uint64_t kInboundResumeBytes = kInboundHoldBytes / 4;

// Frames a room's link handed to its core thread and the core has not yet
// handled: the room's inbound backlog. While it is above its bound the
// link's input is held (the socket is not read, so TCP pushes back on the
// server); it is let go once the core has worked the backlog down.
//
// Threads: Add and HoldIfFull on the thread that cuts frames (the TCP
// client's); Remove on the core thread (or wherever a queued frame is
// destroyed unrun); Attach on the link's I/O thread, Detach there or on
// the thread that reconnects or destroys the link (the core's). The valve
// is called under the backlog's lock, never with a lock of the caller's.
class InboundBacklog : public xbase::ThreadSafeRefCountT<InboundBacklog> {
 public:
  // The link's input; implemented by the link socket.
  class Valve {
   public:
    virtual void HoldInput(bool hold) = 0;

   protected:
    virtual ~Valve() = default;
  };

  InboundBacklog() = default;
  ~InboundBacklog() = default;
  InboundBacklog(const InboundBacklog&) = delete;
  InboundBacklog& operator=(const InboundBacklog&) = delete;

  // One frame of `bytes` posted to the core.
  void Add(uint64_t bytes) {
    frames_.fetch_add(1);
    bytes_.fetch_add(bytes);
  }
  // One frame handled or dropped; lets the input go once drained.
  void Remove(uint64_t bytes) {
    frames_.fetch_sub(1);
    bytes_.fetch_sub(bytes);
    if (held_.load() && Drained()) ReleaseIfDrained();
  }
  // Holds the attached valve's input while the backlog is above its bound.
  void HoldIfFull() {
    if (Full()) Hold();
  }

  // The valve that holds and lets go; one at a time. Detaching forgets a
  // hold: the valve's own connection ends with it.
  void Attach(Valve* valve);
  void Detach(Valve* valve);

  uint64_t frames() const { return frames_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  bool held() const { return held_.load(); }

 private:
  bool Full() const {
    return frames_.load() > kInboundHoldFrames || bytes_.load() > kInboundHoldBytes;
  }
  bool Drained() const {
    return frames_.load() <= kInboundResumeFrames && bytes_.load() <= kInboundResumeBytes;
  }
  void Hold();
  void ReleaseIfDrained();

  std::atomic<uint64_t> frames_{0};
  std::atomic<uint64_t> bytes_{0};
  // Set before the backlog is looked at again, and looked at by Remove
  // after its count: one of the two sides always sees the other.
  std::atomic<bool> held_{false};
  xbase::Lock lock_;  // Guards valve_ and the hold and release steps.
  Valve* valve_ = nullptr;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_INBOUND_BACKLOG_H_
