-- Exam schedules, their participants and sessions, and the attempts.
--
-- Identifiers are compared byte for byte (COLLATE "C"). No foreign key removes rows behind the
-- services' backs: deleting a schedule leaves its attempts, results, special-list rows and
-- session rows in place, as the services expect.

-- tanggal and mulai are kept as sent (year-month-day and hour:minute, local time); the JSON text
-- columns hold the compact serialisation the schedule service wrote.
CREATE TABLE IF NOT EXISTS jadwals (
  id              text COLLATE "C" PRIMARY KEY,
  banksoal_id     text NOT NULL DEFAULT '[]',
  group_ids       text,
  alias           text NOT NULL DEFAULT '',
  tanggal         text COLLATE "C" NOT NULL DEFAULT '',
  mulai           text NOT NULL DEFAULT '',
  lama            bigint NOT NULL DEFAULT 0,
  min_test        bigint NOT NULL DEFAULT 0,
  status_ujian    bigint NOT NULL DEFAULT 0,
  event_id        text COLLATE "C",
  sesi            bigint NOT NULL DEFAULT 1,
  transition_time bigint NOT NULL DEFAULT 0,
  setting         text NOT NULL DEFAULT '{}',
  mulai_sesi      text NOT NULL DEFAULT 'null',
  view_result     boolean NOT NULL DEFAULT false,
  participant     text NOT NULL DEFAULT 'CP',
  created_by      text COLLATE "C" NOT NULL DEFAULT '',
  created_at      timestamptz,
  updated_at      timestamptz,
  paused_at       timestamptz
);
-- The lists (newest first, by author), the active schedules offered to participants, and the
-- schedules of exam events.
CREATE INDEX IF NOT EXISTS jadwals_created_by_created_at_idx ON jadwals (created_by, created_at);
CREATE INDEX IF NOT EXISTS jadwals_created_at_idx ON jadwals (created_at);
CREATE INDEX IF NOT EXISTS jadwals_active_idx ON jadwals (created_at) WHERE status_ujian = 1;
CREATE INDEX IF NOT EXISTS jadwals_event_id_idx ON jadwals (event_id);

-- The special participant list of "SP" schedules.
CREATE TABLE IF NOT EXISTS jadwals_peserta (
  id         text COLLATE "C" PRIMARY KEY,
  jadwal_id  text COLLATE "C" NOT NULL,
  peserta_id text COLLATE "C" NOT NULL
);
CREATE INDEX IF NOT EXISTS jadwals_peserta_jadwal_peserta_idx ON jadwals_peserta (jadwal_id, peserta_id);

-- The session in which each participant sits a schedule.
CREATE TABLE IF NOT EXISTS sesi_schedules (
  id         text COLLATE "C" PRIMARY KEY,
  jadwal_id  text COLLATE "C" NOT NULL,
  sesi       bigint NOT NULL DEFAULT 0,
  student_id text COLLATE "C" NOT NULL,
  created_at timestamptz,
  updated_at timestamptz
);
-- One row per participant and schedule (enrolment and the imports look it up): the unique index,
-- not the adds' own check, is what keeps two administrators, or an upload retried, from giving a
-- participant two sessions. A database from before the index may hold such pairs: the newest row
-- of each pair stays (the session last given), the older go, before the index is made. Writes to
-- the table wait meanwhile (a server still running may add a session), so that no pair lands
-- between the merge and the index, which would fail on it; a database with the index takes no
-- lock here.
DO $$
BEGIN
  IF to_regclass('sesi_schedules_jadwal_student_key') IS NOT NULL THEN
    RETURN;
  END IF;
  LOCK TABLE sesi_schedules IN SHARE ROW EXCLUSIVE MODE;
  IF to_regclass('sesi_schedules_jadwal_student_key') IS NOT NULL THEN
    RETURN;  -- made by another run of the schema while this one waited
  END IF;
  DELETE FROM sesi_schedules s
   WHERE EXISTS (SELECT 1 FROM sesi_schedules o
                  WHERE o.jadwal_id = s.jadwal_id AND o.student_id = s.student_id AND o.id <> s.id
                    AND (coalesce(o.created_at, '-infinity'), o.id) > (coalesce(s.created_at, '-infinity'), s.id));
  CREATE UNIQUE INDEX sesi_schedules_jadwal_student_key ON sesi_schedules (jadwal_id, student_id);
  DROP INDEX IF EXISTS sesi_schedules_jadwal_student_idx;
END
$$;
-- The page lists one session.
CREATE INDEX IF NOT EXISTS sesi_schedules_jadwal_sesi_created_idx ON sesi_schedules (jadwal_id, sesi, created_at);
CREATE INDEX IF NOT EXISTS sesi_schedules_student_idx ON sesi_schedules (student_id);

-- The attempts: one participant at one schedule with the bank chosen at enrolment. Time texts are
-- year-month-day hour:minute:second in the server's local time.
CREATE TABLE IF NOT EXISTS siswa_ujians (
  id                 text COLLATE "C" PRIMARY KEY,
  peserta_id         text COLLATE "C" NOT NULL,
  jadwal_id          text COLLATE "C" NOT NULL,
  banksoal_id        text COLLATE "C" NOT NULL,
  mulai_ujian        text,
  mulai_ujian_shadow text,
  selesai_ujian      text,
  sisa_waktu         bigint NOT NULL DEFAULT 0,
  status_ujian       bigint NOT NULL DEFAULT 0,
  out_ujian_counter  bigint NOT NULL DEFAULT 0,
  last_part          bigint NOT NULL DEFAULT 1,
  transition_state   boolean NOT NULL DEFAULT false,
  transition_start   bigint NOT NULL DEFAULT 0,
  token              text,
  created_at         timestamptz,
  updated_at         timestamptz
);
-- The running attempt (read on every answer a participant saves): only started attempts, by
-- participant and creation instant.
CREATE INDEX IF NOT EXISTS siswa_ujians_running_idx ON siswa_ujians (peserta_id, created_at) WHERE status_ujian = 1;
-- One attempt per participant and schedule (enrolment, today's exams): the unique index, not the
-- enrolment's in-process guard, is what keeps two enrolments at one moment, from one server or
-- two, from making two attempts.
--
-- A database from before the index may hold such pairs already. The copies that never started
-- hold nothing (answers and results need a started attempt) and only let a finished participant
-- start again: they go, beside a started or finished attempt, or beside the earliest enrolment
-- when none started. Two attempts that both started are never deleted here: the plain index stays,
-- a warning names them, and the unique index follows at the first run after an administrator
-- resets the surplus. Writes to the table wait meanwhile (an enrolment on a server still running),
-- so that no pair lands between the count and the index.
DO $$
DECLARE
  pairs bigint;
BEGIN
  IF to_regclass('siswa_ujians_peserta_jadwal_key') IS NOT NULL THEN
    RETURN;
  END IF;
  LOCK TABLE siswa_ujians IN SHARE ROW EXCLUSIVE MODE;
  IF to_regclass('siswa_ujians_peserta_jadwal_key') IS NOT NULL THEN
    RETURN;
  END IF;
  DELETE FROM siswa_ujians s
   WHERE s.status_ujian = 0
     AND EXISTS (SELECT 1 FROM siswa_ujians o
                  WHERE o.peserta_id = s.peserta_id AND o.jadwal_id = s.jadwal_id AND o.id <> s.id
                    AND (o.status_ujian <> 0
                         OR (coalesce(o.created_at, '-infinity'), o.id) < (coalesce(s.created_at, '-infinity'), s.id)));
  SELECT count(*) INTO pairs
    FROM (SELECT 1 FROM siswa_ujians GROUP BY peserta_id, jadwal_id HAVING count(*) > 1) d;
  IF pairs > 0 THEN
    RAISE WARNING 'siswa_ujians: % participant(s) hold more than one started attempt at one schedule; one attempt per participant and schedule is not enforced until the surplus is reset', pairs;
    CREATE INDEX IF NOT EXISTS siswa_ujians_peserta_jadwal_idx ON siswa_ujians (peserta_id, jadwal_id);
  ELSE
    CREATE UNIQUE INDEX IF NOT EXISTS siswa_ujians_peserta_jadwal_key ON siswa_ujians (peserta_id, jadwal_id);
    DROP INDEX IF EXISTS siswa_ujians_peserta_jadwal_idx;
  END IF;
END
$$;
-- A schedule's attempts (resume, the administrators' page newest first).
CREATE INDEX IF NOT EXISTS siswa_ujians_jadwal_created_idx ON siswa_ujians (jadwal_id, created_at);
-- Uses of an exam token.
CREATE INDEX IF NOT EXISTS siswa_ujians_token_idx ON siswa_ujians (token);
