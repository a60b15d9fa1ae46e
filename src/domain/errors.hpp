#pragma once
// Errors travel as exceptions up to the handler. A DomainError carries one of the named texts that
// handlers put into the envelope; handlers recognise the ones their route answers with 400.
#include <stdexcept>
#include <string>
#include <string_view>

namespace cbt::domain {

namespace detail {
// Notes the name (and first text) of an error as it is constructed, until the names are sealed:
// the errors this program declares are all constructed at its start.
void NoteErrorName(const char* name, const char* text) noexcept;
}  // namespace detail

// Seals the names noted so far (the parse pool does, before any worker can have sent one).
void SealErrorNames() noexcept;
// The declared error's name and own text for `name`, or nulls when the program declares none by
// that name: a name from outside (a parse worker's refusal) is taken only when it is one of them.
struct KnownError {
  const char* name = nullptr;
  const char* text = nullptr;
};
KnownError KnownErrorNamed(std::string_view name) noexcept;

class DomainError : public std::runtime_error {
 public:
  DomainError(const char* name, std::string text) : std::runtime_error(std::move(text)), name_(name) {
    detail::NoteErrorName(name_, what());
  }
  const char* name() const noexcept { return name_; }
  // Same named error (texts of formatted errors may differ; names never do).
  bool is(const DomainError& other) const noexcept { return std::string_view(name_) == other.name_; }

 private:
  const char* name_;
};

// Any failure that is not a named domain error (database, I/O): answered "01" with status 500.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The statement or call ran past the request's deadline.
class DeadlineExceeded : public Failure {
 public:
  DeadlineExceeded() : Failure("context deadline exceeded") {}
};

// The text of a failure the database ended in a conflict with another request (a deadlock or a
// serialization failure) that still failed after its retries: answered "01" with status 500 like
// any failure, but never with the database's own text, which names process ids and rows.
inline constexpr std::string_view kConflictText =
    "permintaan bertabrakan dengan permintaan lain yang berjalan bersamaan, silakan coba lagi";

#define CBT_DOMAIN_ERRORS(X)                                                                                      \
  X(ErrDataNotFound, "Data yang diminta tidak ditemukan")                                                         \
  X(ErrValidation, "beberapa data yang dikirim tidak valid, pastikan semua field terisi")                         \
  X(ErrUserNotFound, "user tidak ditemukan")                                                                      \
  X(ErrPermission, "Anda tidak diperbolehkan untuk melakukan aksi ini")                                           \
  X(ErrTokenInvalid, "token yang dimasukkan tidak valid")                                                         \
  X(ErrUjianNotFound, "ujian tidak ditemukan, silakan kembali ke halaman sebelumnya")                             \
  X(ErrUjianInvalid, "ujian tidak valid, atau ujian telah selesai dilaksanakan")                                  \
  X(ErrSesiInvalid, "Anda belum diperbolehkan untuk memasuki ujian pada sesi ini")                                \
  X(ErrSoalNotFound, "soal tidak ditemukan untuk banksoal yang diminta, silakan hubungi administrator")           \
  X(ErrBanksoalNotFound, "banksoal tidak ditemukan")                                                              \
  X(ErrBanksoalLocked, "banksoal dalam keadaan terkunci, tidak bisa melihat soal")                                \
  X(ErrAnswerInvalid, "jawaban tidak valid, you're detected as fraud")                                            \
  X(ErrAnswerAlreadyCorrect, "jawaban peserta telah dicheck")                                                     \
  X(ErrLoginNotAllowAgent, "Perangkat tidak diperbolehkan untuk mengakses ujian")                                 \
  X(ErrLogoutCodeInvalid, "kode logout tidak valid, silakan hubungi administrator")                               \
  X(ErrPesertaAuthPFailed, "Gagal authentikasi, pastikan no-ujian dan password yang dimasukkan sesuai")           \
  X(ErrDeviceNotRegistered, "Device not registered, call your administrator")                                     \
  X(ErrDeviceNotVerified, "Device not verified, call your administrator to verify")                               \
  X(ErrInvalidTemplate,                                                                                           \
    "Format excel tidak sesuai dengan yang diminta, pastikan jumlah kolom sesuai dan memiliki format yang benar " \
    "di tiap tiap column")                                                                                        \
  X(ErrInvalidTemplateDocx,                                                                                       \
    "Format docx tidak sesuai dengan yang diminta, pastikan jumlah kolom sesuai dan memiliki format yang benar "  \
    "di tiap tiap column")                                                                                        \
  X(ErrRaceConditionError,                                                                                        \
    "Terjadi kondisi race, permintaan Anda sebelumnya belum selesai, harap tunggu sebentar dan coba lagi")        \
  X(ErrRestoreRunning, "pemulihan cadangan lain sedang berjalan, silakan coba lagi setelah selesai")              \
  X(ErrAiNotActive, "oops, ai tidak aktif")                                                                       \
  X(ErrAiServiceError, "oops terjadi kesalahan [AI:]")

#define CBT_DECLARE_ERR(name, text) inline const DomainError name{#name, text};
CBT_DOMAIN_ERRORS(CBT_DECLARE_ERR)
#undef CBT_DECLARE_ERR

}  // namespace cbt::domain
