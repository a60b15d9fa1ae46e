/*
 * Issues short token codes, lists the latest ones with their use counts and revokes them by id.
 * Generate fixes the expiry into the row it saves; Index reads the rows, runs the expiry sweep,
 * then joins the use totals by code text; Revoke turns a missing row into an error. The class
 * holds no state beyond two shared pointers, and each repository call goes through hai::Logged
 * under its own tag.
 */
#include "service/token_service.hpp"

#include <cctype>
#include <unordered_map>

#include "config/config.hpp"
#include "domain/errors.hpp"
#include "domain/setting.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using domain::Token;

constexpr std::size_t kCodeLength = 4;
constexpr std::int64_t kMicrosPerSecond = 1000000;

// A null time is formatted as a default Time, so it takes the same path through the formatter as a
// real one.
std::string time_text(const NullTime& t) { return timeutil::rfc822z_local(t.valid ? t.value.us : Time{}.us); }

class tokenService final : public domain::TokenService {
 public:
  tokenService(const container::Repository& repo, const container::Helper& helper)
      : tokens_(repo.TokenRepository), settings_(helper.SettingSingletonHelper) {}

  void Generate(const Context& ctx) override {
    // Missing, unreadable or out-of-range: 0 seconds, a token expired from the start.
    const std::int64_t lifetime = config::ParseInt(settings_->Get(ctx, "TOKEN_EXPIRED").c_str());
    std::string code = util::GenerateRandomString(kCodeLength);
    // The cast to unsigned char matters: toupper is undefined for a negative char.
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Read once, so that CreatedAt and UpdatedAt are equal and the expiry counts from the same
    // instant. With a setting of 900, ExpiredAt is now + 900,000,000 microseconds.
    const std::int64_t now = timeutil::now_us();
    Token t;
    t.Id = util::NewUUID();
    t.Token = std::move(code);
    t.Status = domain::kTokenValid;
    t.ExpiredAt = Time{now + expiry_offset(lifetime)};
    t.CreatedAt = Time{now};
    t.UpdatedAt = Time{now};
    hai::Logged(ctx, "[ID:201200-1-447023]", [&] { tokens_->Save(ctx, t); });
  }

  std::vector<dto::TokenData> Index(const Context& ctx) override {
    auto rows = hai::Logged(ctx, "[ID:201223-1-527023]", [&] { return tokens_->GetLast10(ctx); });
    // The rows keep the statuses read before the sweep: a token that expired since the previous
    // listing shows as valid once more.
    hai::Logged(ctx, "[ID:201200-1-347023]", [&] { tokens_->InvalidateToken(ctx, timeutil::now_us()); });
    std::unordered_map<std::string, std::int64_t> uses;
    // With no rows there are no codes to ask about, so the totals query is skipped.
    if (!rows.empty()) {
      std::vector<std::string> codes;
      codes.reserve(rows.size());
      for (const auto& r : rows) codes.push_back(r.Token);
      auto totals = hai::Logged(ctx, "[ID:201200-1-008023]", [&] { return tokens_->GetTotalUse(ctx, codes); });
      for (const auto& s : totals) uses[s.Token] = s.Total.valid ? s.Total.value : 0;
    }
    std::vector<dto::TokenData> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
      dto::TokenData d;
      d.Id = std::move(r.Id);
      d.Status = r.Status;
      // The lookup must come before r.Token is moved into the result below; afterwards the key
      // would be gone. A code without a total counts as 0 uses.
      auto it = uses.find(r.Token);
      d.TotalUse = it == uses.end() ? 0 : it->second;
      d.Token = std::move(r.Token);
      d.ExpiredAt = time_text(r.ExpiredAt);
      d.CreatedAt = time_text(r.CreatedAt);
      out.push_back(std::move(d));
    }
    return out;
  }

  void Revoke(const Context& ctx, const std::string& id) override {
    // One statement of the status and its time: the row's count tells whether the token exists, and
    // nothing read earlier is written back.
    const bool found =
        hai::Logged(ctx, "[ID:JIK0234]", [&] { return tokens_->Revoke(ctx, id, timeutil::now_us()); });
    if (!found) throw domain::ErrDataNotFound;
  }

 private:
  // Seconds to microseconds, saturating instead of overflowing for absurd settings.
  static std::int64_t expiry_offset(std::int64_t seconds) {
    // 3,153,600,000 seconds: times a million that is about 3.2e15, far inside 64 bits, with room
    // left for adding the current time.
    constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    if (seconds < -kMaxSeconds) seconds = -kMaxSeconds;
    return seconds * kMicrosPerSecond;
  }

  std::shared_ptr<domain::TokenRepository> tokens_;
  std::shared_ptr<domain::SettingSingletonHelper> settings_;
};

}  // namespace

std::shared_ptr<domain::TokenService> NewTokenService(const container::Repository& repo,
                                                      const container::Helper& helper) {
  return std::make_shared<tokenService>(repo, helper);
}

}  // namespace cbt::service
