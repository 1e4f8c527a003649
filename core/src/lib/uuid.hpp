// Version 4 UUIDs from the operating system's random source, lower-case hyphenated.
#pragma once

#include <string>

namespace quorvex {

std::string new_uuid_v4();

}  // namespace quorvex
