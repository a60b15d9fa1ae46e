#pragma once
// The route guards, made once at start-up and handed to the registrars.
#include <functional>
#include <string>

#include "container/container.hpp"
#include "http/types.hpp"

namespace cbt::middleware {

struct Guards {
  http::Middleware AuthenticateUser;     // administrator access token
  http::Middleware AuthenticatePeserta;  // participant session token
  http::Middleware AuthenticateBrowser;  // exam-client secret
  // Given a permission code, the guard that requires it of the caller's role.
  std::function<http::Middleware(const std::string& code)> AuthorizationCheck;
};

Guards MakeGuards(const container::Service& service, const container::Helper& helper);

}  // namespace cbt::middleware
