// Test-only seams of the HTTPS transport and of the trace's secret register.
// Nothing in the product includes this header; the product has no way to
// reach these setters from its input.
#pragma once

#include <chrono>
#include <optional>

namespace quon::redfish::testing {

// Gives requests that are not uploads this total time limit instead of
// kRequestTimeLimit (curl_session.h), so that a test of a controller that
// never finishes an answer takes seconds; nullopt restores the product's.
void set_request_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);
// The product's limit again (for a reset before each test).
void reset_request_time_limit_for_testing();

// Forgets every registered secret (secret_register.h), as at process start.
void reset_secret_register_for_testing();

}  // namespace quon::redfish::testing
