// The application-side recorder and request minting, built into this
// internal program as well.
#include "api/api_client.cc"
