// The participant's exam routes: today's list, enrolment, the inquiry and the start, the question
// sheet with its answers, doubt flags and essay pictures, the parts of a blueprint exam, the finish
// and his own results. Every route stands behind the participant guard.
#include <string>
#include <type_traits>

#include "api/handler.hpp"
#include "api/registrars.hpp"
#include "domain/hasil_ujian.hpp"
#include "domain/jadwal_peserta_service.hpp"
#include "domain/jawaban_peserta.hpp"
#include "domain/siswa_ujian_peserta.hpp"
#include "dto/delta_dto.hpp"

namespace cbt::api {
namespace {

// The sheet without a running attempt: the exam application leaves the sheet on this code.
constexpr const char* kNoRunningAttemptCode = "17";

// A route whose operation answers nothing: "data" is an empty text.
template <class Fn>
auto no_data(Fn fn) {
  return [fn = std::move(fn)]<class... A>(A&&... args)
    requires std::is_invocable_v<const Fn&, A...>
  {
    fn(std::forward<A>(args)...);
    return std::string();
  };
}

}  // namespace

void NewUjian(Router& r, const Svc& s, const Mw& authenticatePeserta) {
  auto jadwal = s.JadwalPesertaService;
  auto attempt = s.SiswaUjianPesertaService;
  auto sheet = s.JawabanPesertaService;
  auto results = s.HasilUjianPesertaService;
  const std::vector<Mw> guard{authenticatePeserta};

  r.get("/api/v1/ujian-peserta/jadwal", guard,
        plain({}, [jadwal](Context& ctx, http::Request&) { return jadwal->Index(ctx); }));

  r.post("/api/v1/ujian-peserta/enroll", guard,
         json<dto::EnrollReq>({}, no_data([attempt](Context& ctx, dto::EnrollReq& req) { attempt->Store(ctx, req); })));

  r.get("/api/v1/ujian-peserta/inquiry", guard,
        plain({}, [attempt](Context& ctx, http::Request&) { return attempt->Index(ctx); }));

  r.get("/api/v1/ujian-peserta/start", guard,
        plain({}, no_data([attempt](Context& ctx, http::Request&) { attempt->Start(ctx); })));

  r.get("/api/v1/ujian-peserta/delta", guard, [sheet](http::Request& req, http::Response& res) {
    Context ctx = request_context(req, Spec{}.timeout);
    try {
      answer_ok(res, sheet->Index(ctx));
    } catch (const domain::DomainError& e) {
      if (!e.is(domain::ErrUjianNotFound)) {
        answer_error(res, std::current_exception(), {});
        return;
      }
      res.json(400, dto::envelope(kNoRunningAttemptCode, e.what(), std::string()));
    } catch (...) {
      answer_error(res, std::current_exception(), {});
    }
  });

  r.post("/api/v1/ujian-peserta/submit", guard,
         json<dto::JawabanSubmit>({}, no_data([sheet](Context& ctx, dto::JawabanSubmit& req) {
                                    sheet->Store(ctx, req.Id, req.Jawab, req.Progress);
                                  })));

  r.post("/api/v1/ujian-peserta/ragu", guard,
         json<dto::JawabanRagu>(
             {}, no_data([sheet](Context& ctx, dto::JawabanRagu& req) { sheet->Doubt(ctx, req.Id, req.Ragu); })));

  // Any body is ignored.
  r.post("/api/v1/ujian-peserta/finish", guard,
         plain({}, no_data([attempt](Context& ctx, http::Request&) { attempt->Finish(ctx); })));

  r.get("/api/v1/ujian-peserta/result", guard, plain({}, [results](Context& ctx, http::Request&) {
          return results->Index(ctx, util::GetStudentValueInterface(ctx).Id);
        }));

  r.post("/api/v1/ujian-peserta/next-part", guard,
         plain({}, no_data([attempt](Context& ctx, http::Request&) { attempt->NextPart(ctx); })));

  r.post("/api/v1/ujian-peserta/release-transition", guard,
         plain({}, no_data([attempt](Context& ctx, http::Request&) { attempt->ReleaseTransition(ctx); })));

  // An essay's picture: refused on its head while the pictures' waiting room is full. Its data URL
  // goes to the picture's worker as sent, not parsed nor decoded on the request thread.
  r.post("/api/v1/ujian-peserta/upload", {authenticatePeserta, PictureRoom()},
         json_picture<dto::JawabanUpload>(&dto::JawabanUpload::Base64, "base64", {}, [sheet](Context& ctx, dto::JawabanUpload& req, const domain::DataURLText& picture) {
           auto up = sheet->Upload(ctx, req.Id, picture);
           dto::UploadAnswerRes out;
           out.Url = std::move(up.Url);
           out.Image.Id = std::move(up.ImageId);
           out.Image.Text = std::move(up.Path);
           return out;
         }),
         PhotoRoute());
}

}  // namespace cbt::api
