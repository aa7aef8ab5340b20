#ifndef CHATROOM_LIBRARY_H_
#define CHATROOM_LIBRARY_H_

namespace vel_chatroom {

// The library's start and stop, behind vel_chatroom_init and
// vel_chatroom_cleanup. Safe to call from any application thread; a
// clean-up without an init still stops what an enter started.
void InitLibrary();
void CleanupLibrary();
// True between InitLibrary and CleanupLibrary.
bool LibraryInitialized();

}  // namespace vel_chatroom

#endif  // CHATROOM_LIBRARY_H_
