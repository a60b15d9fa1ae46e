/*
 * Assembles the program by calling one factory per component and storing the results in the
 * Repository, Helper and Service records. The caller sets the general cache first; then come
 * BuildRepositories, BuildHelpers and BuildServices, with BuildHub anywhere between the cache and
 * the services. RegisterRoutes hands the filled records to the HTTP handlers, and
 * InitRolePermissions needs the services too. Dependencies mostly travel as whole records, so the
 * compiler cannot tell whether a slot was filled in time: the order of calls, and in BuildServices
 * the order of lines, keeps nulls out.
 */
#include "container/wiring.hpp"

#include <stdexcept>

#include "helper/storage_helper.hpp"
#include "repository/access_token_repository.hpp"
#include "repository/agama_repository.hpp"
#include "repository/banksoal_repository.hpp"
#include "repository/competence_repository.hpp"
#include "repository/jawaban_peserta_repository.hpp"
#include "repository/jawaban_soal_repository.hpp"
#include "repository/jurusan_repository.hpp"
#include "repository/matpel_repository.hpp"
#include "repository/soal_repository.hpp"
#include "repository/info_feature_repository.hpp"
#include "repository/media_repository.hpp"
#include "repository/menu_repository.hpp"
#include "repository/role_menu_repository.hpp"
#include "repository/shortcut_repository.hpp"
#include "repository/user_repository.hpp"
#include "service/agama_service.hpp"
#include "service/auth_service.hpp"
#include "service/competence_item_service.hpp"
#include "service/competence_service.hpp"
#include "service/jurusan_service.hpp"
#include "service/matpel_service.hpp"
#include "service/soal_service.hpp"
#include "service/info_feature_service.hpp"
#include "service/matrix_service.hpp"
#include "service/media_service.hpp"
#include "service/menu_service.hpp"
#include "service/role_menu_service.hpp"
#include "service/setting_service.hpp"
#include "service/shortcut_service.hpp"
#include "service/user_service.hpp"

// Question banks and document import
#include "reader/godoc/export.hpp"
#include "reader/html/page.hpp"
#include "reader/word/document.hpp"
#include "reader/zip/images.hpp"
#include "repository/banksoal_chain_repository.hpp"
#include "service/banksoal_service.hpp"

// Participants, devices, groups and rooms
#include "repository/device_repository.hpp"
#include "repository/event_repository.hpp"
#include "repository/group_repository.hpp"
#include "repository/peserta_repository.hpp"
#include "repository/room_repository.hpp"
#include "service/device_service.hpp"
#include "service/group_member_service.hpp"
#include "service/group_service.hpp"
#include "service/peserta_service.hpp"
#include "service/room_service.hpp"

// Exam scheduling
#include "repository/jadwal_peserta_repository.hpp"
#include "repository/jadwal_repository.hpp"
#include "repository/sesi_schedule_repository.hpp"
#include "repository/siswa_ujian_repository.hpp"
#include "service/event_ujian_service.hpp"
#include "service/jadwal_peserta_master_service.hpp"
#include "service/jadwal_service.hpp"
#include "service/sesi_schedule_service.hpp"

// Exam entry
#include "helper/token_helper.hpp"
#include "repository/token_repository.hpp"
#include "service/auth_peserta_service.hpp"
#include "service/jadwal_peserta_service.hpp"
#include "service/siswa_ujian_peserta_service.hpp"
#include "service/token_service.hpp"

// Exam sheet and results of an attempt
#include "helper/evaluate_helper.hpp"
#include "repository/hasil_ujian_repository.hpp"
#include "service/hasil_ujian_peserta_service.hpp"
#include "service/jawaban_peserta_service.hpp"
#include "service/siswa_ujian_service.hpp"

// Live exam hub
#include "service/hub_service.hpp"
#include "service/monitor_service.hpp"

// Results, ledger and correction
#include "repository/check_answer_repository.hpp"
#include "service/evaluation_service.hpp"
#include "service/hasil_ujian_service.hpp"
#include "service/ledger_peserta_service.hpp"

// Statistics
#include "repository/banksoal_summary_repository.hpp"
#include "repository/soal_summary_repository.hpp"
#include "service/banksoal_summary_service.hpp"
#include "service/soal_summary_service.hpp"

// AI assistance
#include "repository/prompt_repository.hpp"
#include "service/prompt_service.hpp"

// Backup and restore
#include "repository/backup_repository.hpp"
#include "service/backup_service.hpp"

namespace cbt::container {

// The factories take the database, some also configuration or the general cache, and none takes
// repo itself, so apart from the cache no line depends on a slot set by another. Slots not named
// here keep what the caller put there. An exception from a factory leaves repo partly filled.
void BuildRepositories(Repository& repo, const component::Db& db, const config::Config& cfg) {
  // Checked up front because two factories below are handed this pointer, and setting the slot
  // afterwards would not change what they were given. A logic_error marks a wrong order of calls,
  // not a bad setting.
  if (!repo.CacheGeneralRepository) throw std::logic_error("the general cache is built before the repositories");
  repo.BanksoalRepository = repository::NewBanksoalRepository(db);
  repo.JawabanSoalRepository = repository::NewJawabanSoalRepository(db, cfg);
  repo.SoalRepository = repository::NewSoalRepository(db, cfg);
  repo.MatpelRepository = repository::NewMatpelRepository(db);
  repo.UserRepository = repository::NewUserRepository(db);
  // This is the same cache object that NewPesertaRepository and BuildHub receive, so a change to
  // how it is built affects all three.
  repo.AccessTokenRepository = repository::NewAccessTokenRepository(db, repo.CacheGeneralRepository);
  repo.MenuRepository = repository::NewMenuRepository(db);
  repo.RoleMenuRepository = repository::NewRoleMenuRepository(db);
  repo.MediaRepository = repository::NewMediaRepository(db);
  repo.InfoFeatureRepository = repository::NewInfoFeatureRepository(db);
  repo.ShortcutRepository = repository::NewShortcutRepository(db);
  repo.JawabanPesertaRepository = repository::NewJawabanPesertaRepository(db);
  repo.CompetenceRepository = repository::NewCompetenceRepository(db);
  repo.AgamaRepository = repository::NewAgamaRepository(db);
  repo.JurusanRepository = repository::NewJurusanRepository(db);

  // Question banks and document import
  repo.BanksoalChainRepository = repository::NewBanksoalChainRepository(db);

  // Participants, devices, groups and rooms
  repo.PesertaRepository = repository::NewPesertaRepository(db, cfg, repo.CacheGeneralRepository);
  repo.GroupRepository = repository::NewGroupRepository(db);
  repo.GroupMemberRepository = repository::NewGroupMemberRepository(db);
  repo.RoomRepository = repository::NewRoomRepository(db);
  // Room members have a repository but no slot of their own in Service; NewRoomMember is given the
  // whole Service record like the other route groups.
  repo.RoomMemberRepository = repository::NewRoomMemberRepository(db);
  repo.DeviceRepository = repository::NewDeviceRepository(db);
  repo.EventRepository = repository::NewEventRepository(db);

  // Exam scheduling
  repo.JadwalRepository = repository::NewJadwalRepository(db);
  repo.JadwalPesertaRepository = repository::NewJadwalPesertaRepository(db);
  repo.SesiScheduleRepository = repository::NewSesiScheduleRepository(db);
  repo.SiswaUjianRepository = repository::NewSiswaUjianRepository(db);

  // Exam entry
  repo.TokenRepository = repository::NewTokenRepository(db);

  // Exam sheet and results of an attempt
  repo.HasilUjianRepository = repository::NewHasilUjianRepository(db);

  // Live exam hub

  // Results, ledger and correction
  repo.CheckAnswerRepository = repository::NewCheckAnswerRepository(db);

  // Statistics
  repo.SoalSummaryRepository = repository::NewSoalSummaryRepository(db);
  repo.BanksoalSummaryRepository = repository::NewBanksoalSummaryRepository(db);

  // AI assistance
  repo.PromptRepository = repository::NewPromptRepository(db);
  // Receives the text key alone instead of the whole configuration, so no other setting can
  // influence this repository through its arguments.
  repo.ToolRepository = repository::NewToolRepository(db, cfg.Security.DbTextKey);

  // Backup and restore
  repo.BackupRepository = repository::NewBackupRepository(db);
}

// Runs after BuildRepositories, because the token and evaluation helpers are built from repo. An
// exception leaves helper partly filled: when the Google Docs factory throws, the storage, Word
// and HTML slots are set and the others untouched, so start-up must not go on with that record.
void BuildHelpers(Helper& helper, const Repository& repo, const config::Config& cfg) {
  helper.StorageHelper = helper::NewStorageHelper(cfg);

  // Question banks and document import
  helper.WordProcessingHelper = reader::word::NewWordProcessingHelper();
  helper.HtmlProcessingHelper = reader::html::NewHtmlProcessingHelper();
  helper.GodocProcessingHelper = reader::godoc::NewGodocProcessing(cfg);  // throws for a broken key file
  helper.ZipProcessingHelper = reader::zip::NewZipProcessingHelper();

  // Participants, devices, groups and rooms

  // Exam scheduling

  // Exam entry
  helper.TokenHelper = helper::NewTokenHelper(repo);

  // Exam sheet and results of an attempt
  helper.EvaluationHelper = helper::NewEvaluateHelper(repo);

  // Live exam hub

  // Results, ledger and correction

  // Statistics

  // AI assistance

  // Backup and restore
}

// Needs the general cache and nothing else, so it may run before or after BuildRepositories once
// the caller has set that slot. Pass the one result to both BuildServices and RegisterRoutes:
// JawabanPesertaService and the participant, connection and monitor routes have to share the same
// hub, or what one side does there would not reach the other.
std::shared_ptr<service::HubService> BuildHub(const Repository& repo) {
  return service::NewHubService(repo.CacheGeneralRepository);
}

// Services copy the references they use when built: every repository and helper slot is filled
// before this runs.
void BuildServices(Service& s, const Repository& repo, const Helper& helper, const config::Config& cfg,
                   const std::shared_ptr<service::HubService>& hub) {
  // The argument lists show what a service is given: repo alone means no helper and no setting. A
  // service that starts to need one gets it added here and in its factory.
  s.AuthService = service::NewAuthService(repo);
  s.SoalService = service::NewSoalService(repo, helper, cfg);
  s.MatpelService = service::NewMatpelService(repo);
  s.CompetenceService = service::NewCompetenceService(repo);
  s.CompetenceItemService = service::NewCompetenceItemService(repo);
  s.JurusanService = service::NewJurusanService(repo);
  s.AgamaService = service::NewAgamaService(repo);
  s.UserService = service::NewUserService(repo);
  s.MediaService = service::NewMediaService(repo, helper, cfg);
  s.SettingService = service::NewSettingService(repo, helper, cfg);
  s.MenuService = service::NewMenuService(repo);
  s.RoleMenuService = service::NewRoleMenuService(repo);
  s.MatrixService = service::NewMatrixService(repo);
  s.InfoFeatureService = service::NewInfoFeatureService(repo, helper);
  s.ShortcutService = service::NewShortcutService(repo, helper, cfg);

  // Question banks and document import
  s.BanksoalService = service::NewBanksoalService(repo, helper, cfg);

  // Participants, devices, groups and rooms
  s.PesertaService = service::NewPesertaService(repo, helper, cfg);
  s.GroupService = service::NewGroupService(repo);
  s.GroupMemberService = service::NewGroupMemberService(repo);
  s.RoomService = service::NewRoomService(repo);
  s.DeviceService = service::NewDeviceService(repo, helper);

  // Exam scheduling
  s.JadwalService = service::NewJadwalService(repo, cfg);
  s.JadwalPesertaMasterService = service::NewJadwalPesertaMasterService(repo);
  s.SesiScheduleService = service::NewSesiScheduleService(repo);
  // The slot is EventService although the factory says EventUjian; search for both names when
  // tracing it.
  s.EventService = service::NewEventUjianService(repo, helper);

  // Exam entry
  s.TokenService = service::NewTokenService(repo, helper);
  // Gets the Service record while it is still being filled. The slots assigned above, TokenService
  // among them, are set, while those below, such as JadwalPesertaService, are not. A service this
  // factory copies from s must be assigned before this line; moving that assignment down would
  // hand over a null pointer without a compile error. NewBackupService also takes s, and as the
  // last line it finds the other slots filled.
  s.AuthPesertaService = service::NewAuthPesertaService(repo, helper, s);
  s.JadwalPesertaService = service::NewJadwalPesertaService(repo, cfg);
  s.SiswaUjianPesertaService = service::NewSiswaUjianPesertaService(repo, helper);

  // Exam sheet and results of an attempt
  s.JawabanPesertaService = service::NewJawabanPesertaService(repo, helper, cfg, hub);
  s.HasilUjianPesertaService = service::NewHasilUjianPesertaService(repo);
  s.SiswaUjianService = service::NewSiswaUjianService(repo, helper);

  // Live exam hub
  s.MonitorService = service::NewMonitorService(repo);

  // Results, ledger and correction
  s.EvaluationService = service::NewEvaluationService(repo, helper, cfg);
  s.HasilUjianService = service::NewHasilUjianService(repo, helper, cfg);
  s.LedgerPesertaService = service::NewLedgerPesertaService(repo, helper, cfg);

  // Statistics
  s.SoalSummaryService = service::NewSoalSummaryService(repo);
  s.BanksoalSummaryService = service::NewBanksoalSummaryService(repo, helper, cfg);

  // AI assistance
  s.PromptService = service::NewPromptService(repo, cfg);

  // Backup and restore
  s.BackupService = service::NewBackupService(repo, helper, s, cfg);
}

// Runs after BuildServices: s is const here, so a slot that is still empty cannot be filled any
// more. The argument lists differ from call to call in guards, order and extras, so look at the
// function's parameters before copying a neighbouring line for a new group.
void RegisterRoutes(http::Router& r, const Repository& repo, const Helper& helper, const Service& s,
                    const config::Config& cfg, const std::shared_ptr<service::HubService>& hub,
                    const middleware::Guards& g) {
  // Lives until this function returns, so a handler that needs it at request time must hold a
  // copy, not a reference.
  const api::Validator v;
  // user and authz are aliases into g, not copies, and stay valid only as long as g does.
  const auto& user = g.AuthenticateUser;
  const auto& authz = g.AuthorizationCheck;
  api::NewAuth(r, s, user, g.AuthenticateBrowser);
  api::NewSoal(r, s, v, user, authz);
  api::NewBanksoal(r, s, v, user, authz, cfg);
  api::NewJadwal(r, s, v, user, authz);
  // authz comes before user here, the reverse of the neighbouring calls. If both guards have the
  // same type, a swap compiles without notice.
  api::NewJadwalPeserta(r, s, authz, user);
  api::NewEventUjian(r, s, v, user, authz);
  api::NewGroup(r, s, v, user, authz);
  // This group and NewUjian below get AuthenticatePeserta in place of the user guard and the
  // authorization check.
  api::NewAuthPeserta(r, s, g.AuthenticatePeserta);
  api::NewUjian(r, s, g.AuthenticatePeserta);
  api::NewMatpel(r, s, v, user, authz);
  api::NewCompetence(r, s, v, user, authz);
  api::NewCompetenceItem(r, s, v, user, authz);
  // Takes the hub besides the services, as NewConnection and NewMonitor do; it has to be the hub
  // that BuildServices got.
  api::NewPeserta(r, s, v, cfg, hub, user, authz);
  api::NewJurusan(r, s, v, user, authz);
  api::NewAgama(r, s, user);
  api::NewUser(r, s, v, user, authz);
  api::NewMedia(r, s, user);
  api::NewHasilUjian(r, s, user, authz);
  api::NewEvaluation(r, s, user, authz);
  api::NewSetting(r, s, cfg, user);
  api::NewBanksoalSummary(r, s, user, authz);
  api::NewSoalSummary(r, s, user);
  api::NewLedgerPeserta(r, s, user, authz);
  api::NewToken(r, s, user, authz);
  api::NewSiswaUjian(r, s, user, authz);
  api::NewMenu(r, s, user, authz);
  api::NewRoleMenu(r, s, user, authz);
  api::NewDevice(r, s, user, authz);
  // The one registration that also receives the repositories and helpers. It takes both the
  // browser guard and the participant guard, in that order.
  api::NewConnection(r, repo, helper, s, cfg, hub, g.AuthenticateBrowser, g.AuthenticatePeserta);
  api::NewMatrix(r, s);
  api::NewGroupMember(r, s, v, user, authz);
  api::NewSesiSchedule(r, s, v, user, authz);
  api::NewRoom(r, s, user, authz);
  api::NewRoomMember(r, s, user, authz);
  api::NewBackup(r, s, cfg, user, authz);
  api::NewInfoFeature(r, s);
  // The validator comes last here, after the guards, whereas the other groups that need one take
  // it right after s.
  api::NewPrompt(r, s, user, authz, v);
  api::NewShortcut(r, s, user, authz);
  api::NewMonitor(r, s, hub, user, authz);
}

// Needs the Service record that BuildServices filled. The null test turns a wrong order of calls
// into a clear exception instead of a null dereference. Nothing is caught here, so an exception
// from Init reaches the caller as well.
void InitRolePermissions(const Service& s) {
  if (!s.RoleMenuService) throw std::runtime_error("role permissions are not built");
  s.RoleMenuService->Init(Context::background());
}

}  // namespace cbt::container
