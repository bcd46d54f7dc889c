// Text as JSON strings, for bmpread info --json.
#ifndef BMPREAD_JSON_OUTPUT_H
#define BMPREAD_JSON_OUTPUT_H

#include <string>

namespace bmpread {

// A JSON string of any bytes: a byte that is not part of well-formed UTF-8
// (a file name may hold any) becomes U+FFFD, so the output stays valid JSON.
std::string json_string(const std::string &text);

}  // namespace bmpread

#endif
