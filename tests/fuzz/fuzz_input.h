// Reading a fuzzer's input as a stream of small numbers: every read is bounded, and an input that
// runs out gives zeros, so any input stands for some case.
#pragma once
#include <cstddef>
#include <cstdint>

struct FuzzInput {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at = 0;
};

inline std::uint8_t takeByte(FuzzInput* in) { return in->at < in->size ? in->bytes[in->at++] : 0; }
inline std::uint32_t takeU16(FuzzInput* in) { return takeByte(in) | static_cast<std::uint32_t>(takeByte(in)) << 8; }
// A number from 0 to `limit` - 1.
inline std::uint32_t takeBelow(FuzzInput* in, std::uint32_t limit) { return limit ? takeU16(in) % limit : 0; }
