#pragma once
// Feature information: the stored file (an audio guide) that explains each feature of the
// administrators' application, looked up by the feature's code.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/fields.hpp"

namespace cbt::domain {

// A row of "feature_infos"; the rows are provisioned outside the server.
struct InfoFeature {
  std::int64_t Id = 0;
  std::string Name;
  std::string Code;
  std::string Content;  // storage path of the feature's file
};
CBT_RECORD(InfoFeature,
  CBT_FIELD(Id, "id", ""),
  CBT_FIELD(Name, "name", ""),
  CBT_FIELD(Code, "code", ""),
  CBT_FIELD(Content, "content", ""))

class InfoFeatureRepository {
 public:
  virtual ~InfoFeatureRepository() = default;
  // Every row, no order.
  virtual std::vector<InfoFeature> FindAll(const Context& ctx) = 0;
};

class InfoFeatureService {
 public:
  virtual ~InfoFeatureService() = default;
  // Feature code -> public URL of its file; a code held by two rows keeps the one read later.
  virtual std::map<std::string, std::string> Index(const Context& ctx) = 0;
};

}  // namespace cbt::domain
