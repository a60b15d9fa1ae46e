#pragma once
// The bank operations that fill a bank from documents and carry one bank in an archive:
//
//   UploadBanksoalDocument  a saved Word file, zipped HTML page or zip of question images
//   GoogleInsertBanksoal    a Google Docs document
//   BackupBanksoal          the single-bank archive in "qorv-backup"; answers its public URL
//   RestoreBanksoal         a new bank from a saved single-bank archive
//
// The bank service forwards its Upload, GoogleInsert, Backup and Restore operations here. The
// caller (request value "x-user") must be allowed to act on the bank: head masters and operators
// on every bank, everyone else on the banks they authored; another bank answers as not found. Each
// import writes its questions, answer-key rows and media rows in one transaction, and removes the
// images its reader stored when anything after the reading fails, so a failed import leaves
// nothing behind. An import that could store no question fails the same way, with what it found. Failures are thrown (named domain errors or domain::Failure) after being logged
// with their call-site tags.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "container/container.hpp"
#include "domain/errors.hpp"
#include "dto/skipped_dto.hpp"
#include "dto/soul.hpp"
#include "util/context.hpp"

namespace cbt::service {

inline const domain::DomainError ErrFileNotSupported{"ErrFileNotSupported",
                                                     "file not supported, please refer to qorv cbt template"};
inline const domain::DomainError ErrGoogleNotActive{"ErrGoogleNotActive", "google insert not activated"};
inline const domain::DomainError ErrDocumentIdInvalid{"ErrDocumentIdInvalid",
                                                      "document-id invalid, please insert valid one"};

// Which reader a saved upload goes to, by the last element of its path (the client's file name):
// ".docx" the Word reader; ".zip" beginning with "CITRA_" the image-zip reader; any other ".zip"
// the HTML reader. Extensions and the prefix are compared exactly.
// GoogleDoc is never a file's kind: it names the Google import's document.
enum class DocumentKind { Word, HtmlPage, ImageZip, GoogleDoc, Unsupported };
DocumentKind DocumentKindOf(std::string_view path);

// A document of which no question could be stored: every table has a type code that is not
// imported, the document holds no question table, or an image zip holds no question image. The
// text names what was found ("... table 1 has \"MFT\"").
inline const domain::DomainError ErrNothingImported{"ErrNothingImported", "no question could be read from the document"};

// True for the type codes the import converts into questions (PG, PGX, PGC, ESY, JD, JDX, SKT,
// URT, BNR, STJ, compared exactly); MFT, MCK, GRP, BNG and unknown codes store nothing.
bool ImportsTypeCode(std::string_view ts);
// The records that store no question, each with its table number (from 1, in the reader's order),
// the type text as read and why: a type that is not imported, or what the reader left it out for.
std::vector<dto::SkippedTable> SkippedTables(const std::vector<dto::Soul>& souls);

// The document id of the Google import's "doc_id": a text that is no URL is the id itself; a
// URL's path split at "/" gives its fourth part (".../document/d/<id>/edit") or, with fewer than
// four parts, its first. The id must consist of A-Z, a-z, 0-9, "_" and "-": anything else (an
// empty id included) gives "".
std::string GoogleDocumentId(std::string_view docId);

// `path` names the saved upload; its last element is the client's file name. Answers the tables
// that were skipped (SkippedTables) while the others were stored; ErrNothingImported, with
// nothing stored, when no question could be.
std::vector<dto::SkippedTable> UploadBanksoalDocument(const Context& ctx, const container::Repository& repo,
                                                      const container::Helper& helper, const config::Config& cfg,
                                                      const std::string& bankId, const std::string& path);

// `docId` as the request gives it (an id or the document's address): ErrDocumentIdInvalid when it
// names no valid id, then ErrGoogleNotActive when the Google import is off.
std::vector<dto::SkippedTable> GoogleInsertBanksoal(const Context& ctx, const container::Repository& repo,
                                                    const container::Helper& helper, const config::Config& cfg,
                                                    const std::string& bankId, const std::string& docId);

// The database reads run under the context's deadline; the zipping of the media files after
// them does not (a bank with much audio takes long), so it ends only with its work or the process.
std::string BackupBanksoal(const Context& ctx, const container::Repository& repo, const container::Helper& helper,
                           const config::Config& cfg, const std::string& bankId);

// Answers how many stored files of the archive were not written (each logged with its reason):
// the bank is restored all the same; and the question texts not stored as they came (judged
// before the transaction; a question whose text is refused is left out with its rows). The
// archive is read under the caps of BankArchiveLimits.
dto::RestoreResult RestoreBanksoal(const Context& ctx, const container::Repository& repo, const config::Config& cfg,
                                   const std::string& path);

}  // namespace cbt::service
