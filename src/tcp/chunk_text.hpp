#pragma once

#include <string>
#include <string_view>

namespace vireo::tcp {

// One character per byte: printable ASCII, tab, line feed, form feed,
// carriage return and space stay; every other byte becomes '.'.
std::string printable_text(std::string_view bytes);

}  // namespace vireo::tcp
