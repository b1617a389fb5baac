// The protocol fuzz target's run of one input, for the corpus replay test:
// byte 0 picks the stage (modulo kStageCount), the rest is what the phone
// sends. Answers the stage's result code (kNoStage for an empty input).
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint32_t kStageCount = 9;
constexpr int32_t kNoStage = -1;

int32_t RunProtocolStage(const uint8_t* data, size_t size);
