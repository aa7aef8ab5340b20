// The services' test fixture, built into this program as well.
#include "biz_chatroom/service/service_fixture_support.cc"
