// Group memberships: the member page of a group, adding by exam numbers, removal and the two
// workbook imports (exam numbers into one group, or exam numbers with their sub-group's name).
#include <chrono>
#include <string>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/group.hpp"

namespace cbt::api {
namespace {
constexpr std::chrono::milliseconds kImportTimeout{60000};
}  // namespace

void NewGroupMember(Router& r, const Svc& s, const Validator&, const Mw& authenticateUser, const Authz& authz) {
  auto members = s.GroupMemberService;
  if (!members) return;

  r.get("/api/v1/group-members", {authenticateUser, authz("0022A")},
        plain({}, [members](Context& ctx, http::Request& req) {
          dto::QueryGroupMember q;
          static_cast<dto::PaginationReq&>(q) = dto::pagination_from_query(req.query_value("page"), req.query_value("perPage"));
          q.GroupId = req.query_or("group_id", "");
          return members->Index(ctx, q);
        }));

  // The adds answer the exam numbers that were passed over.
  r.post("/api/v1/group-members", {authenticateUser, authz("0022B")},
         json<dto::CreateGroupMemberReq>({}, [members](Context& ctx, dto::CreateGroupMemberReq& req) {
           return members->Store(ctx, req.NoUjian.value_or(std::vector<std::string>{}), req.GroupId);
         }));

  r.post("/api/v1/group-members/delete", {authenticateUser, authz("0022C")},
         [members](http::Request& req, http::Response& res) {
           dto::GroupMemberIdsReq body;
           if (!bind_body(req, body) || body.Id.empty()) {
             res.bare(400);
             return;
           }
           Context ctx = request_context(req, Spec{}.timeout);
           auto run = [&] {
             members->Delete(ctx, body.Id);
             return std::string();
           };
           detail::call_and_answer(res, Spec{}, run);
         });

  // The upload is read where the server streamed it (a folder of this request only, removed
  // afterwards) rather than under the client's file name in the shared temporary folder.
  r.post("/api/v1/group-members/upload-master", {authenticateUser, authz("0022D")},
         [members](http::Request& req, http::Response& res) {
           const std::string* id = req.form_value("id");
           const std::string groupId = id ? *id : std::string();
           upload("master", {kImportTimeout}, [members, groupId](Context& ctx, const http::UploadedFile& file) {
             return groupId.empty() ? members->StoreFromPrnExcel(ctx, file.path)
                                    : members->StoreFromExcel(ctx, groupId, file.path);
           })(req, res);
         });
}

}  // namespace cbt::api
