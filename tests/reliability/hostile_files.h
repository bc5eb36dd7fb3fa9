// Hand-made image files for the hostile-input tests: valid ones to start
// from, and small edits that bend a header the ways real files are bent.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <string>

// A plain 54-byte-header, bottom-up BMP whose samples are (x * 20 + y * 7 + p * 3 + base) % 256.
Bytes PlainBmp(std::int32_t width, std::int32_t height, int base);

// A 24-bit BMP with an information header of infoSize bytes (40, 52, 56, 108,
// 124, or any other value for refused variants), bottom-up or top-down.
Bytes BmpWithInfoHeader(std::uint32_t infoSize, std::int32_t width, std::int32_t height, bool topDown);

// An IMA file with every sample equal to value.
Bytes UniformIma(std::int32_t width, std::int32_t height, float value);

// An IMA file whose pixel (x, 0) holds values[x] in all three planes (one row).
Bytes ImaRow(const std::vector<float>& values);

// Copies with one little-endian field replaced, or with bytes removed from the end.
Bytes WithU16(Bytes bytes, std::size_t offset, std::uint16_t value);
Bytes WithU32(Bytes bytes, std::size_t offset, std::uint32_t value);
Bytes FirstBytes(const Bytes& bytes, std::size_t count);
Bytes WithoutLastBytes(const Bytes& bytes, std::size_t count);

Bytes TextBytes(const std::string& text);

// line, count times, each followed by a line end.
std::string Repeated(const std::string& line, int count);
