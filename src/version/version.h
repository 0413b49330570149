// The program version every binary reports.
#pragma once

namespace tarnwick {
inline constexpr const char* kVersion = "1.11.5-checkpoint31";
}
