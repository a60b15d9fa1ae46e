-- The correction log.
-- Inserted by hand correction, deleted per attempt by regeneration and wholesale by the clearing of
-- exam transaction data; never read back by the system.
CREATE TABLE IF NOT EXISTS check_answers (
  id           text COLLATE "C" PRIMARY KEY,
  banksoal_id  text COLLATE "C" NOT NULL,
  peserta_id   text COLLATE "C" NOT NULL,
  jawab_id     text COLLATE "C" NOT NULL,
  jadwal_id    text COLLATE "C" NOT NULL,
  corrected_by text COLLATE "C" NOT NULL,
  point        double precision NOT NULL DEFAULT 0,
  ai_opinion   text,
  created_at   timestamptz,
  updated_at   timestamptz
);
CREATE INDEX IF NOT EXISTS check_answers_jadwal_peserta_idx ON check_answers (jadwal_id, peserta_id);
