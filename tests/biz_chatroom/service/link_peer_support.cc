// The fake link server, fake core and recording callback, shared with the
// link socket tests.
#include "biz_chatroom/core/link_test_support.cc"
