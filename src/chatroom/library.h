#ifndef CHATROOM_LIBRARY_H_
#define CHATROOM_LIBRARY_H_

namespace vel_chatroom {

// The library's start and stop, behind vel_chatroom_init and
// vel_chatroom_cleanup. Safe to call from any application thread; a
// clean-up without an init still stops what an enter started. Once the
// process is ending both do nothing.
void InitLibrary();
void CleanupLibrary();
// True between InitLibrary and CleanupLibrary.
bool LibraryInitialized();
// Arranges, once per process, that the process's teardown silences the
// library and leaves its threads to the operating system. InitLibrary and
// the first enter call it.
void WatchProcessEnd();

}  // namespace vel_chatroom

#endif  // CHATROOM_LIBRARY_H_
