// The transport tests' helpers, shared with this program.
#include "biz/network/network_test_support.cc"
