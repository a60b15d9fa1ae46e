/*
 * Gives the domain's interfaces names as incomplete types, enough to declare pointers, references
 * and function parameters without including their headers. Code that calls a method, derives from
 * one of these classes or destroys an object through a pointer needs the full definition from that
 * class's own header. The file includes nothing, so it adds no include cycle.
 */
#pragma once
// Forward declarations of every repository, helper and service interface, so that the dependency
// records can name them before each resource's own header exists.
namespace cbt::domain {

// A name here must match its definition in spelling and namespace. After a rename on one side
// only, the old name still compiles here as a separate type that is never completed, and the error
// shows up where it is used.
class AccessTokenRepository;
class AgamaRepository;
class BackupRepository;
class BanksoalRepository;
class BanksoalChainRepository;
class BanksoalSummaryRepository;
class CacheRepository;
class CheckAnswerRepository;
class CompetenceRepository;
class DbRepository;
class DeviceRepository;
class EventRepository;
class GroupRepository;
class GroupMemberRepository;
class HasilUjianRepository;
class InfoFeatureRepository;
class JadwalRepository;
class JadwalPesertaRepository;
class JawabanPesertaRepository;
class JawabanSoalRepository;
class JurusanRepository;
class MatpelRepository;
class MediaRepository;
class MenuRepository;
class PesertaRepository;
class RoleMenuRepository;
class RoomRepository;
class RoomMemberRepository;
class SesiScheduleRepository;
class SettingRepository;
class SiswaUjianRepository;
class SoalRepository;
class SoalSummaryRepository;
class TokenRepository;
class UserRepository;
class TrashRepository;
class PromptRepository;
class ToolRepository;
class ShortcutRepository;

class EvaluateHelper;
class GodocProcessingHelper;
class HTMLProcessingHelper;
class SettingSingletonHelper;
class StorageHelper;
class TokenHelper;
class WordProcessingHelper;
class ZIPProcessingHelper;

class AgamaService;
class AuthService;
class AuthPesertaService;
class BackupService;
class BanksoalService;
class BanksoalSummaryService;
class CompetenceService;
class CompetenceItemService;
class DeviceService;
class EvaluationService;
class EventService;
class GroupService;
class GroupMemberService;
class HasilUjianService;
class HasilUjianPesertaService;
class InfoFeatureService;
class JadwalService;
class JadwalPesertaService;
class JadwalPesertaMasterService;
class JawabanPesertaService;
class JurusanService;
class LedgerPesertaService;
class MatpelService;
class MatrixService;
class MediaService;
class MenuService;
class PesertaService;
class RoleMenuService;
class RoomService;
class SesiScheduleService;
class SettingService;
class SiswaUjianService;
class SiswaUjianPesertaService;
class SoalService;
class SoalSummaryService;
class TokenService;
class UserService;
class PromptService;
class ShortcutService;
class MonitorService;

}  // namespace cbt::domain

namespace cbt::service {
// Declared in cbt::service, unlike the names above; inside cbt::domain the same line would
// introduce an unrelated type.
class HubService;
}
