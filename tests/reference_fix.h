// A deliberately plain rendering of the page rules, one search at a time, to
// check the fast transform against.
#pragma once

#include <string>

std::string reference_fixed_page(const std::string& page);
