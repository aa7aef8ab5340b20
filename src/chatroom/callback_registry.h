#ifndef CHATROOM_CALLBACK_REGISTRY_H_
#define CHATROOM_CALLBACK_REGISTRY_H_

#include <mutex>

#include "vel_chatroom/vel_chatroom.h"

namespace vel_chatroom {

// One registered application callback: the function and its user data.
// The application may register from any thread while library threads
// report, so the pair is copied under the lock and called outside it.
template <typename Fn>
class CallbackSlot {
 public:
  void Set(Fn fn, const void* user_data) {
    std::lock_guard<std::mutex> hold(lock_);
    fn_ = fn;
    user_data_ = user_data;
  }

  // Calls the function with `args` and the user data; an empty slot reports
  // nothing. Returns whether a function was called.
  template <typename... Args>
  bool Invoke(Args... args) const {
    Fn fn;
    const void* user_data;
    {
      std::lock_guard<std::mutex> hold(lock_);
      fn = fn_;
      user_data = user_data_;
    }
    if (fn == nullptr) return false;
    fn(args..., user_data);
    return true;
  }

 private:
  mutable std::mutex lock_;  // Guards fn_ and user_data_.
  Fn fn_ = nullptr;
  const void* user_data_ = nullptr;
};

// The six process-wide callbacks shared by every room.
struct CallbackRegistry {
  CallbackSlot<vel_chatroom_enter_fn> enter;
  CallbackSlot<vel_chatroom_exit_fn> exit;
  CallbackSlot<vel_chatroom_link_condition_fn> link_condition;
  CallbackSlot<vel_chatroom_send_msg_ack_fn> send_msg_ack;
  CallbackSlot<vel_chatroom_receive_msg_fn> receive_msg;
  CallbackSlot<vel_chatroom_receive_notification_fn> receive_notification;
};

}  // namespace vel_chatroom

#endif  // CHATROOM_CALLBACK_REGISTRY_H_
