/*
 * Holds the program's components in three plain records of shared pointers, without logic of their
 * own. They form layers: BuildRepositories fills the first, BuildHelpers builds on a filled
 * Repository, and BuildServices builds on both. A slot not yet filled is a null pointer, so a
 * record handed on too early passes nulls along instead of failing to compile.
 */
#pragma once
// The three dependency records, built once at start-up and shared read-only afterwards. A slot
// whose component is not built in this release stays empty.
#include <memory>

#include "domain/fwd.hpp"

namespace cbt::container {

// Copying a Ref shares the object, so a component that copied one keeps it alive after the record
// is gone. shared_ptr also accepts a type that is only declared at this point, because its deleter
// is fixed where the object is created.
template <class T>
using Ref = std::shared_ptr<T>;

// Apart from the two caches, each slot bears the name of its type, so inside the record the type
// needs domain:: in front. A new slot also needs a line that fills it in BuildRepositories; the
// compiler does not ask for one.
struct Repository {
  Ref<domain::AccessTokenRepository> AccessTokenRepository;
  Ref<domain::AgamaRepository> AgamaRepository;
  Ref<domain::BackupRepository> BackupRepository;
  Ref<domain::BanksoalRepository> BanksoalRepository;
  Ref<domain::BanksoalChainRepository> BanksoalChainRepository;
  Ref<domain::BanksoalSummaryRepository> BanksoalSummaryRepository;
  // Must be set before BuildRepositories runs, which throws without it. AccessTokenRepository,
  // PesertaRepository and the hub are built on it.
  Ref<domain::CacheRepository> CacheGeneralRepository;
  // Has the same type as the general cache, so the compiler does not notice if the two are
  // swapped. BuildRepositories neither sets nor checks this one.
  Ref<domain::CacheRepository> CacheExamRepository;
  Ref<domain::CheckAnswerRepository> CheckAnswerRepository;
  Ref<domain::CompetenceRepository> CompetenceRepository;
  Ref<domain::DbRepository> DbRepository;
  Ref<domain::DeviceRepository> DeviceRepository;
  Ref<domain::EventRepository> EventRepository;
  Ref<domain::GroupRepository> GroupRepository;
  Ref<domain::GroupMemberRepository> GroupMemberRepository;
  Ref<domain::HasilUjianRepository> HasilUjianRepository;
  Ref<domain::InfoFeatureRepository> InfoFeatureRepository;
  Ref<domain::JadwalRepository> JadwalRepository;
  Ref<domain::JadwalPesertaRepository> JadwalPesertaRepository;
  Ref<domain::JawabanPesertaRepository> JawabanPesertaRepository;
  Ref<domain::JawabanSoalRepository> JawabanSoalRepository;
  Ref<domain::JurusanRepository> JurusanRepository;
  Ref<domain::MatpelRepository> MatpelRepository;
  Ref<domain::MediaRepository> MediaRepository;
  Ref<domain::MenuRepository> MenuRepository;
  Ref<domain::PesertaRepository> PesertaRepository;
  Ref<domain::RoleMenuRepository> RoleMenuRepository;
  Ref<domain::RoomRepository> RoomRepository;
  Ref<domain::RoomMemberRepository> RoomMemberRepository;
  Ref<domain::SesiScheduleRepository> SesiScheduleRepository;
  Ref<domain::SettingRepository> SettingRepository;
  Ref<domain::SiswaUjianRepository> SiswaUjianRepository;
  Ref<domain::SoalRepository> SoalRepository;
  Ref<domain::SoalSummaryRepository> SoalSummaryRepository;
  Ref<domain::TokenRepository> TokenRepository;
  Ref<domain::UserRepository> UserRepository;
  Ref<domain::TrashRepository> TrashRepository;
  Ref<domain::PromptRepository> PromptRepository;
  Ref<domain::ToolRepository> ToolRepository;
  Ref<domain::ShortcutRepository> ShortcutRepository;
};

// Filled after the repositories, since the token and evaluation helpers are built from the
// Repository record; the document readers take no repository.
struct Helper {
  Ref<domain::EvaluateHelper> EvaluationHelper;
  Ref<domain::GodocProcessingHelper> GodocProcessingHelper;
  Ref<domain::HTMLProcessingHelper> HtmlProcessingHelper;
  Ref<domain::SettingSingletonHelper> SettingSingletonHelper;
  Ref<domain::StorageHelper> StorageHelper;
  Ref<domain::TokenHelper> TokenHelper;
  Ref<domain::WordProcessingHelper> WordProcessingHelper;
  Ref<domain::ZIPProcessingHelper> ZipProcessingHelper;
};

// While BuildServices fills this record, the factories of AuthPesertaService and BackupService
// already receive it, so the order of assignment there decides which slots they find filled. The
// live hub has no slot: it travels beside the record as its own shared pointer.
struct Service {
  Ref<domain::AgamaService> AgamaService;
  Ref<domain::AuthService> AuthService;
  Ref<domain::AuthPesertaService> AuthPesertaService;
  Ref<domain::BackupService> BackupService;
  Ref<domain::BanksoalService> BanksoalService;
  Ref<domain::BanksoalSummaryService> BanksoalSummaryService;
  Ref<domain::CompetenceService> CompetenceService;
  Ref<domain::CompetenceItemService> CompetenceItemService;
  Ref<domain::DeviceService> DeviceService;
  Ref<domain::EvaluationService> EvaluationService;
  Ref<domain::EventService> EventService;
  Ref<domain::GroupService> GroupService;
  Ref<domain::GroupMemberService> GroupMemberService;
  Ref<domain::HasilUjianService> HasilUjianService;
  Ref<domain::HasilUjianPesertaService> HasilUjianPesertaService;
  Ref<domain::InfoFeatureService> InfoFeatureService;
  Ref<domain::JadwalService> JadwalService;
  Ref<domain::JadwalPesertaService> JadwalPesertaService;
  Ref<domain::JadwalPesertaMasterService> JadwalPesertaMasterService;
  Ref<domain::JawabanPesertaService> JawabanPesertaService;
  Ref<domain::JurusanService> JurusanService;
  Ref<domain::LedgerPesertaService> LedgerPesertaService;
  Ref<domain::MatpelService> MatpelService;
  Ref<domain::MatrixService> MatrixService;
  Ref<domain::MediaService> MediaService;
  Ref<domain::MenuService> MenuService;
  Ref<domain::PesertaService> PesertaService;
  Ref<domain::RoleMenuService> RoleMenuService;
  Ref<domain::RoomService> RoomService;
  Ref<domain::SesiScheduleService> SesiScheduleService;
  Ref<domain::SettingService> SettingService;
  Ref<domain::SiswaUjianService> SiswaUjianService;
  Ref<domain::SiswaUjianPesertaService> SiswaUjianPesertaService;
  Ref<domain::SoalService> SoalService;
  Ref<domain::SoalSummaryService> SoalSummaryService;
  Ref<domain::TokenService> TokenService;
  Ref<domain::UserService> UserService;
  Ref<domain::PromptService> PromptService;
  Ref<domain::ShortcutService> ShortcutService;
  Ref<domain::MonitorService> MonitorService;
};

}  // namespace cbt::container
