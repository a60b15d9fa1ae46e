#pragma once
// The configuration record (its groups' types carry a Conf suffix), read once at start-up from the environment and the env file.
#include <cstdint>
#include <string>

namespace cbt::config {

struct ServerConf {
  std::string Host;              // SERVER_HOST
  std::string Port;              // SERVER_PORT ("0": a free port the system chooses)
  // SERVER_PORT_FILE: where the port listened on is written (decimal, one line) once the socket
  // listens; the file appears whole or not at all. Empty: not written.
  std::string PortFile;
  std::string ServerAssetURL;    // SERVER_ASSET_URL
  std::int64_t ServerAssetCache = 900;  // SERVER_ASSET_CACHE_TIME_SECOND (900 when <= 0)
  bool ServerCacheInExam = false;       // SERVER_CACHE_IN_EXAM_ENABLE
  bool WebSocketActive = false;         // SERVER_WS_ACTIVE
  bool LogReqActive = false;            // SERVER_LOG_REQ_ACTIVE
  std::int64_t WriteBufferSize = 4096;  // SERVER_WRITE_BUFFER_SIZE (4096 when <= 0)
  bool BehindProxy = false;             // SERVER_BEHIND_PROXY
  std::string ProxyIpHeader;            // SERVER_PROXY_REAL_API_HEADER
  std::int64_t MaxBodySize = 64 * 1024 * 1024;  // SERVER_MAX_BODY_SIZE: bytes of a JSON body
  std::int64_t MaxUploadSize = 1024LL * 1024 * 1024;  // SERVER_MAX_UPLOAD_SIZE: bytes of a multipart body
  // SERVER_MAX_RESTORE_SIZE: bytes of an uploaded backup archive, in place of SERVER_MAX_UPLOAD_SIZE
  // on the two restore routes. A backup carries every stored file and has no cap of its own, so
  // the archives this server writes must come back in; the free space of the storage folder is
  // the other bound, checked per request.
  std::int64_t MaxRestoreSize = 64LL * 1024 * 1024 * 1024;
  std::int64_t WorkerThreads = 0;       // SERVER_WORKER_THREADS (0: by the machine)
  // SERVER_WORKER_NICE: the request workers' CPU niceness, 0 to 14, an absolute floor: a process
  // started at a higher niceness keeps its own for them (0: the process's own, what its unit
  // gives it). Kept below the background executors' floor of 15 (parse workers, account-import
  // hashing); anything above 0 lets every ordinary process on the machine go before the exam road.
  std::int64_t WorkerNice = 0;
  // SERVER_STREAM_THREADS (256 when <= 0): streams of server-sent events running at once, each on
  // a thread of its own pool that mostly waits on a socket; one more is answered 503.
  std::int64_t StreamThreads = 256;
};

struct DatabaseConf {
  std::string Host;  // DB_HOST
  std::string Port;  // DB_PORT
  std::string Name;  // DB_NAME
  std::string User;  // DB_USER
  std::string Pass;  // DB_PASS
  std::string Tz;    // DB_TZ
  bool Encrypt = false;              // DB_SECURE_ENCRYPT
  std::int64_t ConnMaxLifetime = 0;  // DB_CONNECTION_MAX_LIFETIME (minutes)
  std::int64_t ConnMaxIdleTime = 0;  // DB_CONNECTION_MAX_IDLE_TIME (minutes)
  std::int64_t ConnMaxIdleSize = 0;  // DB_CONNECTION_MAX_IDLE_SIZE
  std::int64_t ConnMaxOpenSize = 0;  // DB_CONNECTION_MAX_OPEN_SIZE
};

struct StorageConf {
  std::string Path;  // STORAGE_PATH
};

struct SecurityConf {
  bool RateLimitActive = false;   // SECURITY_RATE_LIMIT_ACTIVE
  std::int64_t RateLimitMax = 0;  // SECURITY_RATE_LIMIT_MAX
  std::int64_t RateLimitExp = 0;  // SECURITY_RATE_LIMIT_EXP (seconds)
  // Deployment keys; never logged. Wrong lengths stop start-up.
  std::string BackupKey;  // SECURITY_BACKUP_KEY: 16 bytes, AES-128 key of backup payloads
  // SECURITY_BACKUP_LEGACY_KEY: a second key restores try, so that archives written under the
  // shipped default key stay readable; empty turns the second try off.
  std::string BackupLegacyKey = "3C7B20E8F4A1D96B";
  std::string DbTextKey;  // SECURITY_DB_TEXT_KEY: 32 bytes, AES-256-GCM key of texts at rest
};

struct GoogleDocConf {
  bool Active = false;         // GOOGLE_DOC_ACTIVE
  std::string CredentialJson;  // GOOGLE_CREDENTIAL: path of the service account's key file
  // GOOGLE_TOKEN_URL: the token endpoint; empty means the key file's "token_uri".
  std::string TokenURL;
  // GOOGLE_DOCS_URL: base of the Docs API ("https://docs.googleapis.com" when empty).
  std::string DocsURL = "https://docs.googleapis.com";
  // GOOGLE_DOC_ALLOW_HTTP: plain http for the token, document and image requests (local fakes).
  bool AllowHttp = false;
};

struct OpenAIConf {
  bool Active = false;    // OPEN_AI_ACTIVE
  std::string Model;      // OPEN_AI_MODEL (resolved through the model table when active)
  std::string BaseURL;    // from the model table, or OPEN_AI_BASE_URL when set
  std::string AccessKey;  // OPEN_AI_ACCESS_KEY
  // The Gemini endpoint (GEMINI_BASE_URL; the provider's public address when unset).
  std::string GeminiBaseURL;
};

// The parse workers: child processes that read untrusted markup and documents (reader/pool).
struct ParseConf {
  std::int64_t Workers = 2;                   // PARSE_WORKERS (when <= 0: DefaultParseWorkers of the machine)
  std::int64_t WorkerMemoryMB = 1024;         // PARSE_WORKER_MEMORY_MB: address space of each (1024 when <= 0)
};

// What one participant's essay images may store: bounds no honest essay reaches, against a
// participant who would fill the disk that every exam needs.
struct PictureConf {
  std::int64_t AnswerImagesMax = 20;     // EXAM_ANSWER_IMAGES_MAX: images of one answer (20 when <= 0)
  std::int64_t AttemptImagesMB = 1024;   // EXAM_ATTEMPT_IMAGES_MAX_MB: MiB of images of one attempt (1024 when <= 0)
};

struct FeatureConf {
  bool RealtimeExamProgress = false;  // REALTIME_PROGRESS_EXAM_ACTIVE
};

struct Config {
  ServerConf Server;
  DatabaseConf Database;
  StorageConf Storage;
  SecurityConf Security;
  GoogleDocConf Google;
  OpenAIConf OpenAI;
  ParseConf Parse;
  PictureConf Picture;
  FeatureConf Feature;
};

// Reads the command line ("-env" / "--env"), loads the env file (variables already present in the
// environment win, even when empty) and converts every key. Ends the process on a missing or
// malformed env file (exit 1 after 5 s), on a usage error (exit 2) or after help (exit 0).
const Config* GetConfig(int argc, char** argv);

// The pieces of GetConfig, for tests.
// PARSE_WORKERS on a machine of `cores` (the CPUs this process may run on): half of them, at least
// 2 and at most 64. The workers read at a lower priority than the request threads, but the other
// half is what the request threads and the database beside them keep whatever a room's uploads
// do, and each worker may map PARSE_WORKER_MEMORY_MB: half the cores keeps their worst case within
// the memory of a machine of that size.
std::int64_t DefaultParseWorkers(unsigned cores);
// The CPUs this process may run on (its affinity; the machine's count where that is unknown).
unsigned UsableCores();

// The parse workers' settings outside their sound range: the message that names the setting and
// its range, or empty when both are sound.
std::string CheckParseSettings(const Config& cfg);
// The request workers' settings out of range, as the text start-up ends with (empty: none).
std::string CheckServerSettings(const Config& cfg);

bool ParseBool(const char* v);      // "1 t T TRUE true True"
std::int64_t ParseInt(const char* v);  // optional sign + digits, else 0
// Loads KEY=VALUE lines into the environment without overriding present variables; returns an
// error text, empty on success.
std::string LoadEnvFile(const std::string& path);
Config FromEnvironment();

}  // namespace cbt::config
