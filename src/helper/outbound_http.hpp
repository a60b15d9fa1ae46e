#pragma once
// Calls to services outside the system over libcurl: one blocking request per call, run on a
// worker. Every call has a connect limit, a total limit inside the caller's deadline, a cap on
// the bytes kept, at most five redirects and TLS verification; plain http is allowed only where
// the caller says so (local fakes in tests).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/context.hpp"

namespace cbt::helper {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty (or when the method is POST)
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds total_timeout{60000};  // shortened to the context's remaining time
  std::uint64_t max_bytes = 32ULL << 20;
  bool allow_http = false;
};

struct OutboundResponse {
  long status = 0;
  std::string body;
};

// Throws domain::DeadlineExceeded when the context's deadline has passed or cuts the call short,
// domain::Failure for a transport failure (its text never holds the request's headers or body).
// Any status is answered; callers check it.
OutboundResponse Fetch(const Context& ctx, const OutboundRequest& req);

// The MIME type of the bytes by their content ("image/png"), through libmagic; "" when unknown.
std::string SniffMimeType(const std::string& bytes);

}  // namespace cbt::helper
