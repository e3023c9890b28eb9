// The "UpdateParameters" documents the library builds for a multipart
// firmware upload, and the service flag that chooses the multipart form.
#pragma once

#include <cstdint>
#include <string>

// 1 when the update service offers a multipart push URI; written by the
// update-service parser, read by the multipart upload. 0 at start.
extern std::uint8_t MultipartPushUriAvailable;

inline constexpr std::int32_t kUpdateParametersDefault = 1;
inline constexpr std::int32_t kUpdateParametersController = 2;

// Targets the controller itself, applied on reset.
std::string BuildControllerUpdateParameters();
// No targets, applied on reset.
std::string BuildDefaultUpdateParameters();
// The document of the kind; empty for any other kind.
std::string BuildUpdateParameters(std::int32_t kind);
