// The shared library's code all comes from the internal static library,
// linked whole; CMake wants one source of the target's own.
