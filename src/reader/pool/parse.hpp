#pragma once
// Untrusted bytes are read outside the server process. The server is one process: an abort in a
// parser, a runaway loop or a tree of gigabytes in it would stop every exam. So the readers of
// bytes that come from outside (HTML judged by a tree builder, the image-source scan, Word
// documents, HTML pages, image zips, Google Docs exports, workbooks) run in parse workers: child
// processes running this same binary in worker mode, under a memory and a CPU limit, with no
// database connection and no listening socket, speaking with the server over pipes in
// length-prefixed frames.
//
// A reader is a pure step: the bytes of one job in, the bytes of its records out (Encoder and
// Decoder below carry records across). The server stores what comes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.hpp"
#include "util/context.hpp"

namespace cbt::reader::pool {

// A reader runs in a worker, so it may be handed anything. It refuses its input by throwing a
// domain::DomainError, which is thrown again, by name and text, where the job was run; any other
// std::exception comes back as a domain::Failure with its text.
using Reader = std::function<std::string(std::string_view input)>;

// What a job was given, as the server sent it: the bound of its answer is a function of it.
struct JobInput {
  std::string_view head;         // RunInto's head (empty for the other forms)
  std::string_view input;        // the input after it
  std::uint64_t file_bytes = 0;  // the size of the file handed with the job (RunWithFile), 0 for none
  std::uint64_t bytes() const { return head.size() + input.size(); }
};
// The most bytes a job's answer may hold (its frame's payload), by what its kind can make of its
// input: a worker that announces more is ended before a byte of it is kept, and the job is lost
// with the Size limit. The frame cap stays the ceiling.
using AnswerBound = std::function<std::uint64_t(const JobInput& job)>;

// Makes a job kind known, with the bound of its answers. Every reader is registered, in the server
// and in the worker alike, before the pool starts and before a worker reads its first job.
void Register(std::string kind, Reader reader, AnswerBound bound);
// A kind whose answers the frame cap alone bounds: the pool's own probes and tests.
void Register(std::string kind, Reader reader);

// How a job ended whose worker gave no answer.
enum class Limit {
  Crashed,   // the worker aborted or died of a signal
  Memory,    // it met its memory limit
  Cpu,       // it met its CPU limit
  Deadline,  // it was still reading at the request's deadline and was killed
  Size,      // the job was larger than a frame may be, or its answer larger than its kind can make
};

// What a Limit is called in logs and messages ("crashed", "memory", ...).
const char* LimitName(Limit limit);

// Thrown by Run when the worker died on the job or was killed at the deadline; the worker is
// replaced. The caller turns it into the refusal of its route (ErrUnreadableHtml,
// ErrDocumentTooLarge) and stores nothing.
// A job of several items (texts judged many to a job) names the item the worker was reading
// when it met the limit, where the worker could still tell (see BeginItem).
class WorkerLost : public domain::Failure {
 public:
  WorkerLost(Limit limit, std::string text, std::optional<std::size_t> item = std::nullopt)
      : domain::Failure(std::move(text)), limit_(limit), item_(item) {}
  Limit limit() const noexcept { return limit_; }
  std::optional<std::size_t> item() const noexcept { return item_; }

 private:
  Limit limit_;
  std::optional<std::size_t> item_;
};

// Thrown by Run, at once, when the waiting room is full: as many requests are inside the pool
// (read by a worker or waiting for one) as it takes, or, for pictures, as many pictures as their
// own room takes. The route answers as a full request queue is answered, with a 503 and
// Retry-After: bare for the texts and documents (as clients know it), with the message for
// pictures (the uploader is told that the pictures wait, not the server). The account imports'
// hashing executor refuses its full room with one too, as the same kind of shedding.
class Busy : public domain::Failure {
 public:
  Busy() : domain::Failure("the parse workers are busy, try again shortly") {}
  Busy(std::string text, bool with_message) : domain::Failure(std::move(text)), with_message_(with_message) {}
  bool with_message() const noexcept { return with_message_; }
  static constexpr int kRetryAfterSeconds = 5;

 private:
  bool with_message_ = false;
};

// A refusal a worker sent, by its name and text, as the server throws it: the error the program
// declares by that name, with the worker's text when that is plain text of a few words (no markup,
// no control character, at most detail::kMostRefusalText bytes), else with the error's own text.
// A name the program does not declare is no refusal: `otherwise` is thrown, or without one the
// reader failed (domain::Failure).
[[noreturn]] void ThrowRefusal(std::string_view name, std::string_view text,
                               const domain::DomainError* otherwise = nullptr);
// A worker's text as the server may show it (a failure's): itself when it is plain and bounded as
// above, else `fallback`.
std::string PlainText(std::string_view text, std::string_view fallback);

// The refusals a route gives for a job that met a limit.
inline const domain::DomainError ErrUnreadableHtml{"ErrUnreadableHtml", "the text could not be read as HTML"};
inline const domain::DomainError ErrDocumentTooLarge{"ErrDocumentTooLarge", "the document is too large to read"};

struct Settings {
  std::string executable;               // the binary run in worker mode
  std::vector<std::string> arguments;   // its arguments, the worker-mode flag among them
  int workers = 2;                      // jobs read at once: the workers' places
  std::uint64_t memory_bytes = 1ULL << 30;  // RLIMIT_AS of each worker
  std::chrono::seconds cpu_per_job{120};    // RLIMIT_CPU granted for each job
  int jobs_per_worker = 1000;           // a worker is replaced after this many jobs
  // Requests inside the pool at once, read by a worker or waiting for one: the waiting room.
  // Beyond it Run throws Busy at once (0: 4 for each worker, at least 32). A request waits in
  // it without holding a request thread (util::BlockingScope), so the server sets it to the
  // spare threads its request pool keeps.
  int callers = 0;
  // Pictures read at once, and pictures inside the pool at once, read or waiting. With more than
  // one worker one place is kept for single texts (an editor's save never waits behind an upload
  // or a document), so the pictures' share is at most the other places (0: all of them but one,
  // at least 1: a room's burst of photos is read within the route's deadline while a document
  // still finds a place). Their room (0: all of the waiting room but a place for each worker and
  // 4 more, at least 4 for each picture place) holds a room's burst; a picture is refused before
  // that only when the pictures ahead of it cannot be read before its deadline.
  int picture_workers = 0;
  int picture_callers = 0;
  // The picture routes' deadline: PicturesWaitingRoomFull, asked before a deadline is known,
  // reads the pictures ahead against it.
  std::chrono::milliseconds picture_deadline{15000};
  int nice = 15;  // the workers' CPU niceness: below the request threads, so the exam road keeps its CPU
  // The account a worker takes when the server runs as root (a server of another uid gives its
  // workers its own, confined by their filter): an unprivileged one that owns nothing of the
  // server's. Looked up when the pool starts; one that does not exist is refused there.
  std::string worker_user = "nobody";
  // Whether a worker restricts its files with Landlock where the kernel offers it; off, it runs as
  // on a kernel without it (every open refused by its filter): for the tests of that case.
  bool landlock = true;
  // The largest job or answer either side takes, and the most a worker writes into a job's output
  // file (OutputFile: its file-size limit, which holds a descriptor kept past its job too).
  std::uint64_t frame_bytes = 1ULL << 30;
  // Whether each worker starts in namespaces of its own (user, PID, mount, network, IPC) where the
  // kernel lets the server make them; where it refuses, the pool says so once in the log and its
  // workers are confined by their filter and Landlock alone. False: that second way from the start
  // (the benchmark's comparison, the tests of that case).
  bool namespaces = true;
  // A worker that has read one sender's bytes (Context::sender; no sender is a sender of its own)
  // reads no other sender's job: it serves that sender's next jobs while it is idle and warm, and
  // is replaced when a fresh one is needed. False: any worker reads any job (the benchmark's
  // comparison).
  bool one_sender_per_worker = true;
  // Fresh workers kept started ahead, spawned off the jobs' path (0: as many as the places; with
  // more than one, the last is kept for single texts); idle workers kept for their senders beside
  // them (0: twice the places), each for warm_idle at most. The pool runs at most workers +
  // fresh_workers + warm_workers processes: past that, the worker idle longest makes way for a
  // fresh one.
  int fresh_workers = 0;
  int warm_workers = 0;
  std::chrono::seconds warm_idle{60};
};

// What the pool holds now (all zero without a pool): for its tests and the benchmarks.
struct Counts {
  int reading = 0;     // jobs on a worker
  int fresh = 0;       // idle workers that have read no job
  int warm = 0;        // idle workers kept for the sender they read
  int processes = 0;   // worker processes running
  std::uint64_t spawned = 0;          // workers started since Start
  std::uint64_t spawned_for_job = 0;  // of those, started on a job's path (its worker had ended)
  bool namespaces = false;            // its workers start in namespaces of their own
};
Counts PoolCounts();

// What a job may allocate (counted in the worker, new and the C libraries' hooks alike) before
// it is refused with the Memory limit: below the address-space limit by what the worker maps of
// its own, so that a verdict depends on the job, not on where the limit happens to fall.
std::uint64_t JobBudget(std::uint64_t memory_bytes);

// The worker mode's flag, first on the command line; kProbesFlag after it also registers the
// probe readers (RegisterProbes), which only the pool's own tests start.
inline constexpr std::string_view kWorkerFlag = "--parse-worker";
inline constexpr std::string_view kProbesFlag = "--parse-probes";

// Starts the workers. Until it is called, Run reads each job in the calling process: that serves
// the readers' unit tests and tools, never the server, which starts the pool before it listens.
void Start(const Settings& settings);
// Ends every worker (and reaps it); Run afterwards reads in the calling process again.
void Stop();

// Runs one job within the context's deadline: waits for a free worker (never past the deadline),
// sends the input, reads the output. Throws what the reader threw (see Reader), WorkerLost, or
// domain::DeadlineExceeded when no worker was free in time.
std::string Run(const Context& ctx, std::string_view kind, std::string_view input);
// The same with the job's own CPU allowance in place of the settings' cpu_per_job (never more).
std::string Run(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu);

// In a worker, a reader of several items marks where each begins: the item is named if the worker
// is lost on it (WorkerLost::item), it gets a CPU allowance of its own (0: what is left of the
// job's, never more than the job's), and its allocations are counted against the budget alone,
// so that a verdict depends on the item, not on the ones before it. Outside a worker, nothing.
void BeginItem(std::size_t index, std::chrono::seconds cpu);

// In a worker, a step of a job that may cost far more than its bytes (a metafile drawn by a C
// library inside a document) runs under a CPU allowance of its own while the object lives: the
// limit is lowered to what is spent so far plus `cpu` (never raised past the job's) and put back
// when the step ends. A step that spends it ends the job as the Cpu limit. Outside a worker,
// nothing.
class CpuStep {
 public:
  explicit CpuStep(std::chrono::seconds cpu);
  ~CpuStep();
  CpuStep(const CpuStep&) = delete;
  CpuStep& operator=(const CpuStep&) = delete;

 private:
  std::uint64_t saved_ = 0;  // the soft limit before the step, 0: none was lowered
};

// Who is waiting for a worker. A single text (an editor save, an AI question) is served before
// the batches of a bulk job (an import, a duplicate, a restore, a document), and has a place kept
// for it that no other class takes; pictures from outside have a share of the workers of their
// own, so that a room's photos never take every worker, and one sender's pictures are read one at
// a time.
enum class JobClass { Single, Bulk, Picture };

// The same with the job's class (the forms above are Bulk). Waiting: a Single job is served
// before every Picture and Bulk job that waits, a Picture job before Bulk ones while fewer than
// the picture workers read pictures and none of its sender's; in each class, in order of
// arrival, save that a job whose sender's own worker is idle may go before one that waits for a
// fresh worker.
std::string Run(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu,
                JobClass cls);

// The same for a job that reads a file the server holds (an upload waiting in the temporary
// folder), named by its path in the input as before: the server opens it read-only and hands the
// worker the descriptor with the job, since a worker opens nothing of the server's by name (its
// uid may not reach the folder, and its filter and Landlock keep it out). The reader opens it
// with OpenInput. Without a pool the reader opens the path itself.
std::string RunWithFile(const Context& ctx, std::string_view kind, std::string_view input, const std::string& file,
                        std::chrono::seconds cpu = std::chrono::seconds{0}, JobClass cls = JobClass::Bulk);

// In a reader: a read-only descriptor of the job's file, at its start (the caller closes it), or
// -1 with errno. In a worker that was handed a file with its job, that file whatever the path
// says; anywhere else the path opened as it is.
int OpenInput(const std::string& path);
// Its size in bytes (0 when it cannot be opened).
std::uint64_t InputSize(const std::string& path);

// Receives the bytes of an answer as they arrive, in pieces, in place of one string: a large
// answer (an encoded picture) goes to its file without being held whole by the server.
// The worker's place is held until the last piece is taken, so the pool bounds how many answers
// are being received at once. A sink that throws costs the worker (it is replaced) and the
// exception goes on to the caller; a refusal or failure is thrown before any piece. A worker lost
// while its answer arrives is thrown as WorkerLost after the pieces already given: the caller
// drops what it took.
using Sink = std::function<void(std::string_view piece)>;
void RunTo(const Context& ctx, std::string_view kind, std::string_view input, std::chrono::seconds cpu,
           JobClass cls, const Sink& sink);

// The file a job's output is written into (RunInto): one the server makes for that job alone, an
// anonymous file in memory that no name reaches, never a file the server keeps. A worker may keep
// a copy of any descriptor it is handed (its code may be a hostile file's), so what it is handed
// must be worth nothing once its job ended: the server seals the file when the job answered (no
// descriptor of it writes, grows or maps it for writing from then on), copies what it holds into a
// file of its own, checks that copy and keeps it; the file itself is emptied when this object ends,
// so that a copy a worker kept holds nothing and can hold nothing.
class OutputFile {
 public:
  OutputFile();  // throws domain::Failure when it cannot be made
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const { return fd_; }
  // Seals it against writing and growth; false when a descriptor of it is still mapped for
  // writing (a worker that would write on after its job), which the pool reads as a lying worker.
  bool Seal();
  bool sealed() const { return sealed_; }
  // Its size now (a sealed file can still be cut short by a kept descriptor, never grow).
  std::uint64_t Size() const;
  // At most `n` of its bytes from `offset` (fewer at its end).
  std::string Read(std::uint64_t offset, std::size_t n) const;
  // Copies its first `n` bytes into `out` (the caller's own file, at its current offset): false,
  // and a part copied, when it holds fewer by then. Throws domain::Failure when `out` cannot be
  // written.
  bool CopyTo(int out, std::uint64_t n) const;

 private:
  int fd_ = -1;
  bool sealed_ = false;
};

// A job whose output the worker writes into `out` instead of sending it back: a confined worker
// may open no file for writing, so the descriptor crosses the worker's socket with the job
// (SCM_RIGHTS), and the answer that comes back is small (whatever the reader returns). `head` and
// `input` go out one after the other (the input without a copy), and the reader reads them as one
// input. The worker closes its copy of the descriptor when the reader returns, before it answers;
// once the answer came `out` is sealed (OutputFile::Seal; a worker that kept it mapped for writing
// is ended and the job lost as Crashed), and what it holds counts only then (a job refused or lost
// wrote a part, or nothing). Without a pool the reader writes into it here, and it is sealed as
// well. Throws as Run.
std::string RunInto(const Context& ctx, std::string_view kind, std::string_view head, std::string_view input,
                    OutputFile& out, std::chrono::seconds cpu, JobClass cls);

// In a reader, the descriptor its job was handed with RunInto, -1 for none.
int JobOutput();

// Whether the pictures' waiting room is full now, or the pictures ahead could not be read within
// the picture routes' deadline (Settings::picture_deadline): a picture upload asked of this before
// its body is read is refused at once (pool::Busy with kPicturesBusy), so that a room of refused
// photos costs the request threads nothing. Only a hint, read without waiting: Run still decides,
// by the same rule against the request's own deadline.
bool PicturesWaitingRoomFull();
inline constexpr const char* kPicturesBusy = "the pictures being read fill their waiting room: try again shortly";

// Whether Start() was called (and Stop() not since): jobs are read by worker processes.
bool Started();
// Requests inside the pool now, read by a worker or waiting for one (0 without a pool).
int Callers();

// Worker mode: reads jobs on standard input and answers on standard output until the input ends.
// `prepare` loads what the readers need from disk (libraries' own files, fonts, converters); the
// worker is confined after it (confine.hpp) and before its first job, and ends if it cannot be.
int WorkerMain(const std::function<void()>& prepare = {});

// The exit status of a worker that ran out of memory where no std::bad_alloc could be thrown (a C
// library's allocation that failed): the pool reads it as the Memory limit.
inline constexpr int kOutOfMemoryExit = 86;
// For a C library's allocator hook (gumbo's): the memory, or in a worker the end of the worker
// with kOutOfMemoryExit when there is none (the library would go on with a null pointer).
void* AllocateOrExit(void* userdata, std::size_t size);
void Deallocate(void* userdata, void* ptr);

// Readers that only the pool's tests use ("probe.*": echo, pid, env, abort, segv, allocate,
// exhaust, spin, unbound, sleep, refuse, fail, big, hold, count, grow, items, step, reach, ids,
// output, keep-output, write-kept, kept-size, map-output), registered in a worker started with
// kProbesFlag.
void RegisterProbes();

// Records across the pipe: integers as 8 bytes little-endian, texts as their length and bytes.
class Encoder {
 public:
  Encoder& u64(std::uint64_t v);
  Encoder& i64(std::int64_t v) { return u64(static_cast<std::uint64_t>(v)); }
  Encoder& boolean(bool v) { return u64(v ? 1 : 0); }
  Encoder& str(std::string_view v);
  Encoder& strs(const std::vector<std::string>& v);
  const std::string& bytes() const& { return out_; }
  std::string bytes() && { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what an Encoder wrote, in the same order; a short or malformed input throws
// domain::Failure, never reads past the end.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  bool boolean() { return u64() != 0; }
  std::string str();
  std::vector<std::string> strs();
  // A count of items that each take at least `least` bytes, checked against what is left.
  std::size_t count(std::size_t least = 8);
  bool done() const { return at_ == in_.size(); }
  // What is left unread: a record's last field may be raw bytes up to its end.
  std::string_view rest() const { return in_.substr(at_); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

}  // namespace cbt::reader::pool
