#pragma once
// Names shared by both ends of the wire protocol (docs/protocol.md).

#include <cstdint>

namespace valskarn::protocol {

inline constexpr std::int64_t Version = 1;

}  // namespace valskarn::protocol
