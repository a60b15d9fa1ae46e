-- Participants, exam-client devices, groups and memberships, rooms and exam events.
--
-- Identifiers are compared byte for byte (COLLATE "C"): they are UUID texts, never words. Exam
-- numbers are login names, compared exactly (case-sensitive) and unique: the login finds a
-- participant by the number alone and compares the password in code. No foreign key removes rows
-- behind the services' backs: deleting a participant leaves its memberships, seats and devices,
-- as the services expect.

-- password holds the stored form (AES-256-GCM under the at-rest text key); api_token the SHA-256
-- digest of the current session token, NULL while there is no session.
CREATE TABLE IF NOT EXISTS pesertas (
  id           text COLLATE "C" PRIMARY KEY,
  sesi         bigint NOT NULL DEFAULT 0,
  no_ujian     text COLLATE "C" NOT NULL DEFAULT '',
  agama_id     text COLLATE "C" NOT NULL DEFAULT '',
  jurusan_id   text COLLATE "C" NOT NULL DEFAULT '',
  nama         text NOT NULL DEFAULT '',
  password     text NOT NULL DEFAULT '',
  api_token    text COLLATE "C",
  status       bigint NOT NULL DEFAULT 1,
  block_reason text,
  antiblock    boolean NOT NULL DEFAULT false,
  ava          text,
  blocked_at   timestamptz,
  created_at   timestamptz,
  updated_at   timestamptz
);
-- The login and every import by exam number; also the sorted select list and fragment searches.
CREATE UNIQUE INDEX IF NOT EXISTS pesertas_no_ujian_key ON pesertas (no_ujian);
-- The participant token check and the login list read sessions only.
CREATE INDEX IF NOT EXISTS pesertas_api_token_idx ON pesertas (api_token) WHERE api_token IS NOT NULL;
-- The administrators' list: newest first by default.
CREATE INDEX IF NOT EXISTS pesertas_created_at_idx ON pesertas (created_at DESC);
CREATE INDEX IF NOT EXISTS pesertas_jurusan_idx ON pesertas (jurusan_id);

-- A two-level tree: parent_id NULL (or empty) for a top-level group.
CREATE TABLE IF NOT EXISTS groups (
  id         text COLLATE "C" PRIMARY KEY,
  parent_id  text COLLATE "C",
  name       text NOT NULL DEFAULT '',
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX IF NOT EXISTS groups_parent_idx ON groups (parent_id);
CREATE INDEX IF NOT EXISTS groups_name_idx ON groups (name);
CREATE INDEX IF NOT EXISTS groups_created_at_idx ON groups (created_at);

CREATE TABLE IF NOT EXISTS group_members (
  id         text COLLATE "C" PRIMARY KEY,
  group_id   text COLLATE "C" NOT NULL DEFAULT '',
  student_id text COLLATE "C" NOT NULL DEFAULT '',
  created_at timestamptz,
  updated_at timestamptz
);
-- A group's member page (newest first) and the group filter of the participant lists.
CREATE INDEX IF NOT EXISTS group_members_group_created_idx ON group_members (group_id, created_at DESC);
-- One membership per participant and group (a participant's memberships, the membership check
-- of one group): a unique index, so that two administrators adding one number, or an upload
-- retried, cannot give a group the participant twice. Pairs a database from before the index
-- holds are merged first, the newest row staying. Writes to the table wait meanwhile (a server
-- still running may add a member), so that no pair lands between the merge and the index, which
-- would fail on it; a database with the index takes no lock here.
DO $$
BEGIN
  IF to_regclass('group_members_student_group_key') IS NOT NULL THEN
    RETURN;
  END IF;
  LOCK TABLE group_members IN SHARE ROW EXCLUSIVE MODE;
  IF to_regclass('group_members_student_group_key') IS NOT NULL THEN
    RETURN;  -- made by another run of the schema while this one waited
  END IF;
  DELETE FROM group_members m
   WHERE EXISTS (SELECT 1 FROM group_members o
                  WHERE o.student_id = m.student_id AND o.group_id = m.group_id AND o.id <> m.id
                    AND (coalesce(o.created_at, '-infinity'), o.id) > (coalesce(m.created_at, '-infinity'), m.id));
  CREATE UNIQUE INDEX group_members_student_group_key ON group_members (student_id, group_id);
  DROP INDEX IF EXISTS group_members_student_group_idx;
END
$$;

CREATE TABLE IF NOT EXISTS events (
  id         text COLLATE "C" PRIMARY KEY,
  name       text NOT NULL DEFAULT '',
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX IF NOT EXISTS events_created_at_idx ON events (created_at DESC);

-- Codes are not unique; the import finds a room by its code.
CREATE TABLE IF NOT EXISTS rooms (
  id   text COLLATE "C" PRIMARY KEY,
  code text COLLATE "C" NOT NULL DEFAULT '',
  name text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS rooms_code_idx ON rooms (code);
CREATE INDEX IF NOT EXISTS rooms_name_idx ON rooms (name);

-- One participant seated in one room for one exam event. The import replaces a participant's
-- seat in the event; older data and restored backups may hold several, and the newest counts.
CREATE TABLE IF NOT EXISTS room_members (
  id         text COLLATE "C" PRIMARY KEY,
  event_id   text COLLATE "C" NOT NULL DEFAULT '',
  room_id    text COLLATE "C" NOT NULL DEFAULT '',
  student_id text COLLATE "C" NOT NULL DEFAULT '',
  created_at timestamptz
);
-- The room filter (with or without the event) and the event's seats of chosen participants.
CREATE INDEX IF NOT EXISTS room_members_room_event_idx ON room_members (room_id, event_id);
CREATE INDEX IF NOT EXISTS room_members_event_student_idx ON room_members (event_id, student_id);
CREATE INDEX IF NOT EXISTS room_members_student_idx ON room_members (student_id);

-- device_id is the identifier the exam client chose: one row per device. peserta_id is the
-- participant who last signed in on it; created_at the last registration.
CREATE TABLE IF NOT EXISTS devices (
  id               text COLLATE "C" PRIMARY KEY,
  peserta_id       text COLLATE "C",
  device_id        text COLLATE "C" NOT NULL DEFAULT '',
  device_os        text NOT NULL DEFAULT '',
  device_name      text NOT NULL DEFAULT '',
  ip_address       text NOT NULL DEFAULT '',
  out_count        bigint NOT NULL DEFAULT 0,
  last_verified_at timestamptz,
  created_at       timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS devices_device_id_key ON devices (device_id);
-- A participant's latest device.
CREATE INDEX IF NOT EXISTS devices_peserta_created_idx ON devices (peserta_id, created_at DESC)
  WHERE peserta_id IS NOT NULL;
