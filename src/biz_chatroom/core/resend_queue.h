#ifndef BIZ_CHATROOM_CORE_RESEND_QUEUE_H_
#define BIZ_CHATROOM_CORE_RESEND_QUEUE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "base/marshal/pack.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_checker.h"
#include "base/timer.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

// Resend rules: the tick period, the age at which a request goes out again,
// and how often it does.
constexpr int64_t kResendTickSeconds = 10;
constexpr int64_t kResendAfterSeconds = 15;
constexpr int32_t kResendTimes = 2;

// One request the server must acknowledge, kept for resending.
class ResendableRequest {
 public:
  // due_base = now (library clock), times_left = kResendTimes.
  ResendableRequest(const LinkFrame& frame, std::unique_ptr<xbase::Marshallable> body,
                    int64_t room_id);

  int64_t due_base;   // Seconds since 1970; moves by 15 at every resend.
  int32_t times_left;
  LinkFrame frame;    // The sent frame, serial included.
  std::unique_ptr<xbase::Marshallable> body;
  int64_t room_id;    // Whose core resends it.
};

// Serials dropped after their last resend, in ascending order.
class ResendTimeoutParam : public IAsynCallbackParam {
 public:
  int64_t room_id = 0;
  std::vector<uint16_t> serials;
};

// Copies of requests waiting for a frame with their serial; resent with the
// same serial through the core's SendDirect, twice at most, then reported
// through the time-out callback. Embedded in the core; its lock is the
// core's resend lock. Add arms the tick on the calling thread's loop, which
// is the core thread; the tick runs there.
class ResendableRequestQueue {
 public:
  ResendableRequestQueue() = default;
  ResendableRequestQueue(const ResendableRequestQueue&) = delete;
  ResendableRequestQueue& operator=(const ResendableRequestQueue&) = delete;
  ~ResendableRequestQueue();

  // Takes ownership. A serial already pending keeps its first record; the
  // new one is destroyed. With `arm`, starts the tick on the calling
  // thread's loop; without, the caller has Arm called on the core thread.
  void Add(ResendableRequest* request, bool arm = true);
  // Starts the tick on the calling thread's loop unless it runs already.
  void Arm();
  // The tick was started and not stopped since; any thread.
  bool Armed();
  void Remove(uint16_t serial);
  // The periodic step (force false) or resend-all (force true): resends
  // what is due and reports, after the lock is released, what ran out.
  void Tick(bool force);
  // Tick at a given time (seconds since 1970), for exact instants in tests.
  void TickAt(bool force, int64_t now_seconds);
  // Stops and destroys the tick. On the core thread, or once that thread
  // has stopped (the core's Destroy).
  void StopTimer();

  void SetTimeoutCallback(const AsynCallback& callback);
  size_t size();
  bool Contains(uint16_t serial);
  bool TimerRunning();

 private:
  void OnTick() {
    VEL_DCHECK_CALLED_ON(tick_checker_);
    Tick(false);
  }
  // Resends what is due; returns the room id and serials of records dropped.
  std::vector<uint16_t> ResendDue(bool force, int64_t now_seconds, int64_t* room_id);

  xbase::Lock lock_;  // Guards timeout_callback_, records_ and timer_.
  AsynCallback timeout_callback_;
  std::map<uint16_t, std::unique_ptr<ResendableRequest>> records_;
  std::unique_ptr<xbase::Timer<ResendableRequestQueue, 1>> timer_;
  // The thread whose loop runs the tick, from Arm on.
  xbase::ThreadChecker tick_checker_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_RESEND_QUEUE_H_
