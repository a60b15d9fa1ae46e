// The document import of a question bank: choose the reader, read, convert, and store questions,
// answer-key rows and media rows in one transaction.
#include "service/banksoal_import.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <unordered_map>

#include "collection/alpha_docx/alpha_docx.hpp"
#include "domain/banksoal.hpp"
#include "domain/competence.hpp"
#include "domain/db.hpp"
#include "domain/document_reader.hpp"
#include "domain/media.hpp"
#include "domain/soal.hpp"
#include "domain/soal_repository.hpp"
#include "reader/jobs/archive.hpp"
#include "reader/html/text_judge.hpp"
#include "service/banksoal_service_impl.hpp"
#include "util/crypto.hpp"
#include "util/hai/hai.hpp"
#include "util/time.hpp"

namespace cbt::service {
namespace {

using hai::Logged;

std::string_view lastElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr const char* kSkipTypeNotImported = "type not imported from documents";  // MFT, MCK, GRP, BNG
constexpr const char* kSkipTypeUnknown = "unknown type code";

// A type text as a message quotes it: cut to a readable length on a character boundary.
std::string quoted(std::string_view text) {
  constexpr std::size_t kMax = 40;
  std::string out(text.substr(0, kMax));
  if (text.size() > kMax) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "...";
  }
  return "\"" + out + "\"";
}

// An import that stores nothing is refused, naming what the document held instead.
// `tables`: how many records the reader gave; `firstType`: the type text of the first; `passed`:
// the archive's pictures that make no question.
[[noreturn]] void refuseEmpty(DocumentKind kind, std::size_t tables, std::string_view firstType,
                              const std::vector<dto::SkippedFile>& passed) {
  std::string text = kind == DocumentKind::ImageZip ? "no question could be read from the archive: "
                                                    : "no question could be read from the document: ";
  if (kind == DocumentKind::ImageZip) {
    text += "no image is named <number>_<answer>_<options> with the extension .png, .jpg, .jpeg or .svg";
    // the pictures it holds instead, the first by name
    if (!passed.empty())
      text += "; " + passed.front().Name + ": " + passed.front().Reason +
              (passed.size() > 1 ? " (and " + std::to_string(passed.size() - 1) + " more)" : "");
  } else if (tables == 0)
    text += "it holds no question table";
  else
    text += (tables == 1 ? std::string("its table has ") : "none of its " + std::to_string(tables) + " tables has ") +
            "a type code that is imported (PG, PGX, PGC, ESY, JD, JDX, SKT, URT, BNR, STJ); table 1 has " +
            quoted(firstType);
  throw domain::DomainError(ErrNothingImported.name(), std::move(text));
}

// The texts of the converted questions judged (in the parse workers, before the transaction): a
// question whose text cannot be stored is left out with its rows and its table listed with the
// refusal; a table stored with a text changed is listed too. `tables`/`types`: the table number
// and type text of each converted question, in order.
reader::html::JudgedQuestions judgeConverted(const Context& ctx, collection::alpha_docx::AlphaDocxResult& converted,
                                       const std::vector<int>& tables, const std::vector<std::string>& types,
                                       std::vector<dto::SkippedTable>& skipped) {
  auto judged = Logged(ctx, "[ID:1766001201]",
                       [&] { return reader::html::JudgeQuestions(ctx, converted.soals, converted.jawabans); });
  if (judged.notes.empty()) return judged;
  std::unordered_map<std::string, std::size_t> question;
  for (std::size_t k = 0; k < converted.soals.size() && k < tables.size(); ++k)
    question.emplace(converted.soals[k].Id, k);
  std::unordered_map<std::string, int> rowNumber;  // of a row among its question's rows, from 1
  std::unordered_map<std::string, int> rowsSoFar;
  for (const auto& r : converted.jawabans) rowNumber.emplace(r.Id, ++rowsSoFar[r.SoalId]);
  for (const auto& n : judged.notes) {
    auto q = question.find(n.SoalId);
    if (q == question.end()) continue;
    std::string where = n.Column == "pertanyaan" ? "question text"
                        : n.Column == "supports" ? "supports"
                                                 : "answer row " + std::to_string(rowNumber[n.JawabanSoalId]);
    std::string reason = where + ": " + n.Reason();
    if (n.Refusal) reason += "; the table was not stored";
    skipped.push_back({tables[q->second], types[q->second], std::move(reason)});
  }
  std::stable_sort(skipped.begin(), skipped.end(),
                   [](const dto::SkippedTable& a, const dto::SkippedTable& b) { return a.Table < b.Table; });
  reader::html::LeaveOutRefused(judged, converted.soals, converted.jawabans);
  return judged;
}

bool storable(const dto::Soul& s);

// The part of an import that follows the reading: `read` runs the reader with the media folder's
// name. The stored images are removed again when anything fails after the reading, and when the
// document held no question that could be stored.
template <class Read>
std::vector<dto::SkippedTable> importInto(const Context& ctx, const container::Repository& repo,
                                          const config::Config& cfg, const std::string& bankId, DocumentKind kind,
                                          Read&& read) {
  const domain::Banksoal bank =
      Logged(ctx, "[ID:1716120101]", [&] { return repo.BanksoalRepository->FindById(ctx, bankId); });
  if (bank.Id.empty() || !MayActOnBanksoal(util::GetUserValueInterface(ctx), bank)) throw domain::ErrDataNotFound;
  const domain::Media folder =
      Logged(ctx, "[ID:1716120102]", [&] { return repo.MediaRepository->FindByParentId(ctx, bank.Id); });
  if (folder.Id.empty()) throw domain::ErrDataNotFound;

  domain::SoulDocument doc;
  try {
    doc = read(folder.Name);
  } catch (const domain::DomainError& e) {
    if (!e.is(ErrFileNotSupported)) hai::Error(ctx, "[ID:1716120103]", e.what());
    throw;
  } catch (const std::exception& e) {
    hai::Error(ctx, "[ID:1716120103]", e.what());
    throw;
  }
  reader::jobs::StoredFiles images(cfg.Storage.Path);
  for (auto& p : doc.images) images.Add(std::move(p));
  std::vector<dto::SkippedTable> skipped = SkippedTables(doc.souls);
  // an archive's pictures that make no question, by their names, after the tables
  for (const auto& p : doc.passed) skipped.push_back({0, "", p.Reason, p.Name});
  const std::size_t tables = doc.souls.size();
  const std::string firstType = tables ? doc.souls.front().Ts : std::string();
  if (std::none_of(doc.souls.begin(), doc.souls.end(), storable)) {
    // a question the reader left out is named with its reason, not as a type that is not imported
    for (const auto& t : skipped)
      if (ImportsTypeCode(t.Type))
        throw domain::DomainError(ErrNothingImported.name(), "no question could be read from the document: table " +
                                                                 std::to_string(t.Table) + ": " + t.Reason);
    refuseEmpty(kind, tables, firstType, doc.passed);
  }

  std::unordered_map<std::string, domain::CompetenceItem> items;
  if (bank.CompetenceId.valid && !bank.CompetenceId.value.empty()) {
    auto list = Logged(ctx, "[ID:1716120104]", [&] {
      return repo.CompetenceRepository->FindItemByCompetence(ctx, {bank.CompetenceId.value});
    });
    for (auto& item : list) items.insert_or_assign(item.Code, std::move(item));  // the later item wins
  }

  // The table number and type text of each question the converter makes: one per table whose
  // type is imported, in order.
  std::vector<int> tableOf;
  std::vector<std::string> typeOf;
  for (std::size_t i = 0; i < doc.souls.size(); ++i)
    if (storable(doc.souls[i])) {
      tableOf.push_back(static_cast<int>(i + 1));
      typeOf.push_back(doc.souls[i].Ts);
    }
  // what the reader left out is listed above and converts to nothing
  std::erase_if(doc.souls, [](const dto::Soul& s) { return !s.LeftOut.empty(); });
  auto converted = Logged(ctx, "[ID:1716120106]", [&] {
    return collection::alpha_docx::New(std::move(doc.souls), bank, std::move(items))->Get();
  });
  if (converted.soals.empty()) refuseEmpty(kind, tables, firstType, doc.passed);
  const auto judged = judgeConverted(ctx, converted, tableOf, typeOf, skipped);
  if (converted.soals.empty()) throw *judged.FirstRefusal();  // every question held a text that was refused

  domain::Tx tx = Logged(ctx, "[ID:1716120105]", [&] { return repo.DbRepository->Begin(ctx); });
  std::vector<domain::Media> medias;
  for (const auto& path : images.Paths()) {
    domain::Media m;
    m.Id = util::NewUUID();
    m.Name = path;
    m.IsDirectory = false;
    m.ParentId = folder.Id;
    m.CreatedAt = Time{timeutil::now_us()};
    medias.push_back(std::move(m));
  }
  Logged(ctx, "[ID:1716120107]", [&] { repo.SoalRepository->SaveAllTx(judged.ctx, tx, converted.soals); });
  if (!converted.jawabans.empty())
    Logged(ctx, "[ID:1716120108]", [&] { repo.JawabanSoalRepository->SaveAllTx(judged.ctx, tx, converted.jawabans); });
  if (!medias.empty())
    Logged(ctx, "[ID:1716120109]", [&] { repo.MediaRepository->SaveAllTx(ctx, tx, medias); });
  Logged(ctx, "[ID:1716120110]", [&] { tx.Commit(); });
  images.Release();
  if (!skipped.empty())
    hai::Info(ctx, "[ID:1716120111] " + std::to_string(skipped.size()) + " of " + std::to_string(tables) +
                       " tables of the document not imported as they stand");
  return skipped;
}

// A record the converter makes a question of: its type is imported and the reader kept it.
bool storable(const dto::Soul& s) { return ImportsTypeCode(s.Ts) && s.LeftOut.empty(); }

template <class Reader>
const Reader& need(const std::shared_ptr<Reader>& reader) {
  if (!reader) throw domain::Failure("document reader not built");
  return *reader;
}

bool isDocumentIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool ImportsTypeCode(std::string_view ts) {
  switch (domain::TipeSoalByImportCode(ts)) {
    case domain::tipe_soal::PilihanGanda:
    case domain::tipe_soal::PilihanGandaCitra:
    case domain::tipe_soal::PilihanGandaKomplek:
    case domain::tipe_soal::Esay:
    case domain::tipe_soal::Menjodohkan:
    case domain::tipe_soal::MenjodohkanMany:
    case domain::tipe_soal::IsianSingkat:
    case domain::tipe_soal::Mengurutkan:
    case domain::tipe_soal::BenarSalah:
    case domain::tipe_soal::SetujuTidak:
      return true;
    default:
      return false;
  }
}

std::vector<dto::SkippedTable> SkippedTables(const std::vector<dto::Soul>& souls) {
  std::vector<dto::SkippedTable> out;
  for (std::size_t i = 0; i < souls.size(); ++i) {
    const int table = static_cast<int>(i + 1);
    if (!ImportsTypeCode(souls[i].Ts)) {
      out.push_back({table, souls[i].Ts,
                     domain::TipeSoalByImportCode(souls[i].Ts) ? kSkipTypeNotImported : kSkipTypeUnknown});
    } else if (!souls[i].LeftOut.empty()) {
      // a reason the reader already closed with the outcome is not told twice
      static constexpr std::string_view kNotStored = "; the table was not stored";
      const std::string& why = souls[i].LeftOut;
      out.push_back({table, souls[i].Ts, why.ends_with(kNotStored) ? why : why + std::string(kNotStored)});
    } else {
      for (const auto& change : souls[i].Changed) out.push_back({table, souls[i].Ts, change});
    }
  }
  return out;
}

DocumentKind DocumentKindOf(std::string_view path) {
  const std::string_view name = lastElement(path);
  const auto ext = reader::jobs::EntryExtension(name);
  if (ext == ".docx") return DocumentKind::Word;
  if (ext != ".zip") return DocumentKind::Unsupported;
  return name.rfind("CITRA_", 0) == 0 ? DocumentKind::ImageZip : DocumentKind::HtmlPage;
}

std::string GoogleDocumentId(std::string_view docId) {
  std::string id(docId);
  if (auto url = boost::urls::parse_uri_reference(docId)) {
    std::vector<std::string> parts;
    std::string path = url->path();
    std::size_t from = 0;
    for (std::size_t hit; (hit = path.find('/', from)) != std::string::npos; from = hit + 1)
      parts.push_back(path.substr(from, hit - from));
    parts.push_back(path.substr(from));
    id = parts.size() >= 4 ? parts[3] : parts[0];
  }
  for (char c : id)
    if (!isDocumentIdChar(c)) return {};
  return id;
}

std::vector<dto::SkippedTable> UploadBanksoalDocument(const Context& ctx, const container::Repository& repo,
                                                      const container::Helper& helper, const config::Config& cfg,
                                                      const std::string& bankId, const std::string& path) {
  const DocumentKind kind = DocumentKindOf(path);
  return importInto(ctx, repo, cfg, bankId, kind, [&](const std::string& mediaDir) {
    const std::string& root = cfg.Storage.Path;
    switch (kind) {
      case DocumentKind::Word: return need(helper.WordProcessingHelper).GetSoul(ctx, path, root, mediaDir);
      case DocumentKind::HtmlPage: return need(helper.HtmlProcessingHelper).GetSoul(ctx, path, root, mediaDir);
      case DocumentKind::ImageZip: return need(helper.ZipProcessingHelper).GetSoul(ctx, path, root, mediaDir);
      case DocumentKind::GoogleDoc:
      case DocumentKind::Unsupported: break;
    }
    throw ErrFileNotSupported;
  });
}

std::vector<dto::SkippedTable> GoogleInsertBanksoal(const Context& ctx, const container::Repository& repo,
                                                    const container::Helper& helper, const config::Config& cfg,
                                                    const std::string& bankId, const std::string& docId) {
  const std::string documentId = GoogleDocumentId(docId);
  if (documentId.empty()) throw ErrDocumentIdInvalid;
  if (!cfg.Google.Active) throw ErrGoogleNotActive;
  return importInto(ctx, repo, cfg, bankId, DocumentKind::GoogleDoc, [&](const std::string& mediaDir) {
    return need(helper.GodocProcessingHelper).GetSoul(ctx, documentId, cfg.Storage.Path, mediaDir);
  });
}

}  // namespace cbt::service
