// The document imports and the single-bank archive of the bank service. They are not served by
// this build yet: each answers a failure naming the missing part, so the routes stay registered
// and answer in the envelope.
#include "domain/errors.hpp"
#include "service/banksoal_service_impl.hpp"

namespace cbt::service {
namespace {
constexpr const char* kNotServed = "document import and bank archives are not served by this build";
}  // namespace

void banksoalService::Upload(const Context&, const std::string&, const std::string&) {
  throw domain::Failure(kNotServed);
}

void banksoalService::GoogleInsert(const Context&, const std::string&, const std::string&) {
  throw domain::Failure(kNotServed);
}

std::string banksoalService::Backup(const Context&, const std::string&) { throw domain::Failure(kNotServed); }

void banksoalService::Restore(const Context&, const std::string&) { throw domain::Failure(kNotServed); }

}  // namespace cbt::service
