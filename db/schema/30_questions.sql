-- Curriculum and questions: question banks, questions and their answer-key rows, competences and
-- their items, and the papers that tell whether participants answered a question.
--
-- Identifiers are compared byte for byte (COLLATE "C"): they are UUID or ULID texts, never words.
-- No foreign key removes rows behind the services' backs: deleting a question leaves its
-- answer-key rows and deleting a competence leaves its items, as the services expect.

CREATE TABLE IF NOT EXISTS banksoals (
  id            text COLLATE "C" PRIMARY KEY,
  competence_id text COLLATE "C",
  kode_banksoal text NOT NULL DEFAULT '',
  is_locked     boolean NOT NULL DEFAULT false,
  sequence_type bigint NOT NULL DEFAULT 0,
  key_lock      text,
  lock_by       text COLLATE "C",
  persen        text,
  matpel_id     text COLLATE "C",
  author        text COLLATE "C",
  code01_max    bigint NOT NULL DEFAULT 0,
  code02_max    bigint NOT NULL DEFAULT 0,
  code03_max    bigint NOT NULL DEFAULT 0,
  code04_max    bigint NOT NULL DEFAULT 0,
  code05_max    bigint NOT NULL DEFAULT 0,
  code06_max    bigint NOT NULL DEFAULT 0,
  code07_max    bigint NOT NULL DEFAULT 0,
  code08_max    bigint NOT NULL DEFAULT 0,
  code09_max    bigint NOT NULL DEFAULT 0,
  code10_max    bigint NOT NULL DEFAULT 0,
  code11_max    bigint NOT NULL DEFAULT 0,
  code12_max    bigint NOT NULL DEFAULT 0,
  code13_max    bigint NOT NULL DEFAULT 0,
  code14_max    bigint NOT NULL DEFAULT 0,
  code15_max    bigint NOT NULL DEFAULT 0,
  code16_max    bigint NOT NULL DEFAULT 0,
  created_at    timestamptz,
  updated_at    timestamptz,
  supports      text
);
CREATE INDEX IF NOT EXISTS banksoals_author_created_at_idx ON banksoals (author, created_at);

-- pertanyaan holds the stored form of the question text (encrypted while DB_SECURE_ENCRYPT is on).
CREATE TABLE IF NOT EXISTS soals (
  id                 text COLLATE "C" PRIMARY KEY,
  banksoal_id        text COLLATE "C" NOT NULL,
  competence_item_id text COLLATE "C",
  tipe_soal          integer NOT NULL DEFAULT 0,
  case_sensitive     boolean NOT NULL DEFAULT false,
  pertanyaan         text NOT NULL DEFAULT '',
  layout             integer NOT NULL DEFAULT 0,
  absolute_eval      boolean NOT NULL DEFAULT false,
  sequence           integer NOT NULL DEFAULT 0,
  paper_answer       boolean NOT NULL DEFAULT false,
  supports           text,
  created_at         timestamptz,
  updated_at         timestamptz
);
-- A bank's questions by type in creation order (bank reads), by creation order alone (the list
-- page and the next question) and by the manual sequence.
CREATE INDEX IF NOT EXISTS soals_banksoal_tipe_created_idx ON soals (banksoal_id, tipe_soal, created_at);
CREATE INDEX IF NOT EXISTS soals_banksoal_created_idx ON soals (banksoal_id, created_at);
CREATE INDEX IF NOT EXISTS soals_banksoal_sequence_idx ON soals (banksoal_id, sequence);

-- The rows of one question are read in created_at order: that order is the option order.
CREATE TABLE IF NOT EXISTS jawaban_soals (
  id           text COLLATE "C" PRIMARY KEY,
  soal_id      text COLLATE "C" NOT NULL,
  text_jawaban text,
  correct      boolean NOT NULL DEFAULT false,
  label_mark   text,
  created_at   timestamptz,
  updated_at   timestamptz
);
CREATE INDEX IF NOT EXISTS jawaban_soals_soal_created_idx ON jawaban_soals (soal_id, created_at);

-- code is not unique; created_by is the owning administrator.
CREATE TABLE IF NOT EXISTS competences (
  id         text COLLATE "C" PRIMARY KEY,
  code       text NOT NULL DEFAULT '',
  name       text NOT NULL DEFAULT '',
  total_part bigint NOT NULL DEFAULT 0,
  created_by text COLLATE "C" NOT NULL DEFAULT '',
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX IF NOT EXISTS competences_created_by_created_at_idx ON competences (created_by, created_at);
CREATE INDEX IF NOT EXISTS competences_created_at_idx ON competences (created_at);

-- "index" is a keyword of SQL, but not a reserved one in PostgreSQL: it works as a plain column name.
CREATE TABLE IF NOT EXISTS competence_items (
  id            text COLLATE "C" PRIMARY KEY,
  competence_id text COLLATE "C" NOT NULL,
  tipe_soal     bigint NOT NULL DEFAULT 0,
  total_soal    bigint NOT NULL DEFAULT 0,
  code          text NOT NULL DEFAULT '',
  point         bigint NOT NULL DEFAULT 0,
  wrong_point   bigint NOT NULL DEFAULT 0,
  name          text NOT NULL DEFAULT '',
  part          bigint NOT NULL DEFAULT 0,
  "index"       bigint NOT NULL DEFAULT 0,
  description   text,
  created_at    timestamptz,
  updated_at    timestamptz
);
CREATE INDEX IF NOT EXISTS competence_items_competence_created_idx ON competence_items (competence_id, created_at);
CREATE INDEX IF NOT EXISTS competence_items_created_at_idx ON competence_items (created_at);

-- The papers: one row per question of a participant's attempt, in paper order (created_at).
CREATE TABLE IF NOT EXISTS jawaban_pesertas (
  id          text COLLATE "C" PRIMARY KEY,
  banksoal_id text COLLATE "C" NOT NULL,
  soal_id     text COLLATE "C" NOT NULL,
  peserta_id  text COLLATE "C" NOT NULL,
  jadwal_id   text COLLATE "C" NOT NULL,
  jawab       text,
  ragu_ragu   boolean NOT NULL DEFAULT false,
  iscorrect   boolean NOT NULL DEFAULT false,
  answered    boolean NOT NULL DEFAULT false,
  checked     boolean NOT NULL DEFAULT false,
  point       double precision NOT NULL DEFAULT 0,
  part        bigint NOT NULL DEFAULT 0,
  ai_opinion  text,
  paper_code  text,
  created_at  timestamptz,
  updated_at  timestamptz
) WITH (fillfactor = 70);
-- Every saved answer rewrites its row. Room left on each page keeps the new row version beside
-- the old one (a heap-only update): no index is touched and the WAL stays small. Databases made
-- before take it for the pages they write from now on.
ALTER TABLE jawaban_pesertas SET (fillfactor = 70);
-- Whether anyone answered a question or a bank (before a change reaches the trash log).
CREATE INDEX IF NOT EXISTS jawaban_pesertas_banksoal_soal_idx ON jawaban_pesertas (banksoal_id, soal_id);
-- One attempt's paper in paper order.
CREATE INDEX IF NOT EXISTS jawaban_pesertas_attempt_idx
  ON jawaban_pesertas (peserta_id, jadwal_id, banksoal_id, created_at);
