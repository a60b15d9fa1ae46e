-- Item analysis and bank statistics.

-- One row per answered question of a bank, replaced as a whole by every item analysis of the bank.
CREATE TABLE IF NOT EXISTS soal_summaries (
  id             text COLLATE "C" PRIMARY KEY,
  banksoal_id    text COLLATE "C" NOT NULL,
  soal_id        text COLLATE "C" NOT NULL,
  total_void     bigint NOT NULL DEFAULT 0,
  total_correct  bigint NOT NULL DEFAULT 0,
  total_wrong    bigint NOT NULL DEFAULT 0,
  avg_point      double precision NOT NULL DEFAULT 0,
  ds_point       double precision NOT NULL DEFAULT 0,
  highest_point  double precision NOT NULL DEFAULT 0,
  lowest_point   double precision NOT NULL DEFAULT 0,
  total_done     bigint NOT NULL DEFAULT 0,
  discrimination double precision NOT NULL DEFAULT 0,
  distractor     text,
  addons         text,
  created_at     timestamptz
);
-- A bank's rows in creation order (the bank statistics and their workbook), and the deletion.
CREATE INDEX IF NOT EXISTS soal_summaries_banksoal_created_idx ON soal_summaries (banksoal_id, created_at);

-- One statistics row per bank: generations update it in place and keep its id.
CREATE TABLE IF NOT EXISTS banksoal_summaries (
  id               text COLLATE "C" PRIMARY KEY,
  banksoal_id      text COLLATE "C" NOT NULL,
  total_done       bigint NOT NULL DEFAULT 0,
  avg_duration     double precision NOT NULL DEFAULT 0,
  ds_duration      double precision NOT NULL DEFAULT 0,
  total_schedule   bigint NOT NULL DEFAULT 0,
  lowest_duration  bigint NOT NULL DEFAULT 0,
  highest_duration bigint NOT NULL DEFAULT 0,
  avg_result       double precision NOT NULL DEFAULT 0,
  ds_result        double precision NOT NULL DEFAULT 0,
  lowest_result    double precision NOT NULL DEFAULT 0,
  highest_result   double precision NOT NULL DEFAULT 0,
  avg_point        double precision NOT NULL DEFAULT 0,
  ds_point         double precision NOT NULL DEFAULT 0,
  max_point        double precision NOT NULL DEFAULT 0,
  lowest_point     double precision NOT NULL DEFAULT 0,
  highest_point    double precision NOT NULL DEFAULT 0,
  created_at       timestamptz,
  CONSTRAINT banksoal_summaries_banksoal_id_key UNIQUE (banksoal_id)
);

-- The bank statistics count a bank's attempts per schedule and their working times.
CREATE INDEX IF NOT EXISTS siswa_ujians_banksoal_idx ON siswa_ujians (banksoal_id);
