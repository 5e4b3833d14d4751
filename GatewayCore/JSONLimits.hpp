#pragma once

#include <cstddef>

namespace GatewayCore {

// The deepest nesting of arrays and objects that any JSON reader of plr or the gateway accepts.
// Real pages stay far below it; beyond it text is refused before a recursive decoder, encoder
// or destructor could exhaust the stack.
inline constexpr std::size_t maxJSONNesting = 10000;

}  // namespace GatewayCore
