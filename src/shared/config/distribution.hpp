// Where the distribution service lives.
#pragma once

#include <string>

namespace wrenlift {

// The production origin: the build's default, or WRENLIFT_DIST_URL when set
// (no trailing slash), so that tests and mirrors can stand in for it.
std::string production_origin();

// The base the program itself talks to: the development server when
// WRENLIFT_DEV is exactly "1", else the production origin.
std::string get_base_url();

}  // namespace wrenlift
