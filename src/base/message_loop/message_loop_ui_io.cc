/*
 * Pairs each loop type with a pump that notifies its observers, and forwards observer registration
 * to that pump.
 */
#include "base/message_loop/message_loop_ui_io.h"

namespace xbase {

UIMessageLoop::UIMessageLoop() : MessageLoop(kLoopTypeUI, RefPtr<MessagePump>(new UIMessagePump())) {}

void UIMessageLoop::AddObserver(UIObserver* observer) {
  // The static cast holds because the constructor passes in a UIMessagePump.
  static_cast<UIMessagePump*>(pump())->AddObserver(observer);
}

void UIMessageLoop::RemoveObserver(UIObserver* observer) {
  static_cast<UIMessagePump*>(pump())->RemoveObserver(observer);
}

IOMessageLoop::IOMessageLoop() : MessageLoop(kLoopTypeIO, RefPtr<MessagePump>(new IOMessagePump())) {}

void IOMessageLoop::AddObserver(IOObserver* observer) {
  static_cast<IOMessagePump*>(pump())->AddObserver(observer);
}

// An observer may remove itself while being notified: its entry is nulled, then erased after the
// outermost notification.
void IOMessageLoop::RemoveObserver(IOObserver* observer) {
  static_cast<IOMessagePump*>(pump())->RemoveObserver(observer);
}

}  // namespace xbase
