#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_UI_IO_H_
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_UI_IO_H_

#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_observed.h"

namespace xbase {

// Loop type 1: the default cycle, with UI observers told around each unit
// of work. Observers are added and removed on the loop's thread.
class UIMessageLoop : public MessageLoop {
 public:
  UIMessageLoop();
  void AddObserver(UIObserver* observer);
  void RemoveObserver(UIObserver* observer);
};

// Loop type 2: the default cycle, with IO observers told around each unit
// of work.
class IOMessageLoop : public MessageLoop {
 public:
  IOMessageLoop();
  void AddObserver(IOObserver* observer);
  void RemoveObserver(IOObserver* observer);
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_LOOP_UI_IO_H_
