// The answer the frame benchmark's child sends for every frame it reads.
#pragma once

#include <string_view>

inline constexpr std::string_view kEchoAnswerHeader =
    R"({"_command":"dash_value","module_id":1,"value":1})";
// 0x05, the 4-byte length, the header, 0x03.
inline constexpr long kEchoAnswerSize = 1 + 4 + static_cast<long>(kEchoAnswerHeader.size()) + 1;
