// The C host of c_header_check.c compiled as C++98: the public headers must
// be valid in the oldest C++ a host may use, and declare each operation with
// its function pointer type.
#include "c_header_check.c"
