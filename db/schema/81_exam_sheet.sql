-- Results of closed attempts, and the reads of the exam sheet on the papers.

-- One result per attempt: the unique ujian_id is what keeps two closes of one attempt, from
-- wherever they come, from writing two results.
CREATE TABLE IF NOT EXISTS hasil_ujians (
  id                 text COLLATE "C" PRIMARY KEY,
  ujian_id           text COLLATE "C" NOT NULL,
  banksoal_id        text COLLATE "C" NOT NULL,
  peserta_id         text COLLATE "C" NOT NULL,
  jadwal_id          text COLLATE "C" NOT NULL,
  check_point_max    double precision NOT NULL DEFAULT 0,
  check_point        double precision NOT NULL DEFAULT 0,
  check_point_auto   double precision NOT NULL DEFAULT 0,
  check_point_manual double precision NOT NULL DEFAULT 0,
  code01_correct     bigint NOT NULL DEFAULT 0,
  code01_wrong       bigint NOT NULL DEFAULT 0,
  code01_point       double precision NOT NULL DEFAULT 0,
  code01_void        bigint NOT NULL DEFAULT 0,
  code02_correct     bigint NOT NULL DEFAULT 0,
  code02_wrong       bigint NOT NULL DEFAULT 0,
  code02_point       double precision NOT NULL DEFAULT 0,
  code02_void        bigint NOT NULL DEFAULT 0,
  code03_correct     bigint NOT NULL DEFAULT 0,
  code03_wrong       bigint NOT NULL DEFAULT 0,
  code03_point       double precision NOT NULL DEFAULT 0,
  code03_void        bigint NOT NULL DEFAULT 0,
  code04_correct     bigint NOT NULL DEFAULT 0,
  code04_wrong       bigint NOT NULL DEFAULT 0,
  code04_point       double precision NOT NULL DEFAULT 0,
  code04_void        bigint NOT NULL DEFAULT 0,
  code05_correct     bigint NOT NULL DEFAULT 0,
  code05_wrong       bigint NOT NULL DEFAULT 0,
  code05_point       double precision NOT NULL DEFAULT 0,
  code05_void        bigint NOT NULL DEFAULT 0,
  code06_correct     bigint NOT NULL DEFAULT 0,
  code06_wrong       bigint NOT NULL DEFAULT 0,
  code06_point       double precision NOT NULL DEFAULT 0,
  code06_void        bigint NOT NULL DEFAULT 0,
  code07_correct     bigint NOT NULL DEFAULT 0,
  code07_wrong       bigint NOT NULL DEFAULT 0,
  code07_point       double precision NOT NULL DEFAULT 0,
  code07_void        bigint NOT NULL DEFAULT 0,
  code08_correct     bigint NOT NULL DEFAULT 0,
  code08_wrong       bigint NOT NULL DEFAULT 0,
  code08_point       double precision NOT NULL DEFAULT 0,
  code08_void        bigint NOT NULL DEFAULT 0,
  code09_correct     bigint NOT NULL DEFAULT 0,
  code09_wrong       bigint NOT NULL DEFAULT 0,
  code09_point       double precision NOT NULL DEFAULT 0,
  code09_void        bigint NOT NULL DEFAULT 0,
  code10_correct     bigint NOT NULL DEFAULT 0,
  code10_wrong       bigint NOT NULL DEFAULT 0,
  code10_point       double precision NOT NULL DEFAULT 0,
  code10_void        bigint NOT NULL DEFAULT 0,
  code11_correct     bigint NOT NULL DEFAULT 0,
  code11_wrong       bigint NOT NULL DEFAULT 0,
  code11_point       double precision NOT NULL DEFAULT 0,
  code11_void        bigint NOT NULL DEFAULT 0,
  code12_correct     bigint NOT NULL DEFAULT 0,
  code12_wrong       bigint NOT NULL DEFAULT 0,
  code12_point       double precision NOT NULL DEFAULT 0,
  code12_void        bigint NOT NULL DEFAULT 0,
  code13_correct     bigint NOT NULL DEFAULT 0,
  code13_wrong       bigint NOT NULL DEFAULT 0,
  code13_point       double precision NOT NULL DEFAULT 0,
  code13_void        bigint NOT NULL DEFAULT 0,
  code14_correct     bigint NOT NULL DEFAULT 0,
  code14_wrong       bigint NOT NULL DEFAULT 0,
  code14_point       double precision NOT NULL DEFAULT 0,
  code14_void        bigint NOT NULL DEFAULT 0,
  code15_correct     bigint NOT NULL DEFAULT 0,
  code15_wrong       bigint NOT NULL DEFAULT 0,
  code15_point       double precision NOT NULL DEFAULT 0,
  code15_void        bigint NOT NULL DEFAULT 0,
  code16_correct     bigint NOT NULL DEFAULT 0,
  code16_wrong       bigint NOT NULL DEFAULT 0,
  code16_point       double precision NOT NULL DEFAULT 0,
  code16_void        bigint NOT NULL DEFAULT 0,
  duration           text NOT NULL DEFAULT '',
  created_at         timestamptz,
  updated_at         timestamptz,
  CONSTRAINT hasil_ujians_ujian_id_key UNIQUE (ujian_id)
);
-- The result lists (per schedule, newest first), the participant's own results and the ledger,
-- the item analysis of a bank.
CREATE INDEX IF NOT EXISTS hasil_ujians_jadwal_created_idx ON hasil_ujians (jadwal_id, created_at);
CREATE INDEX IF NOT EXISTS hasil_ujians_created_idx ON hasil_ujians (created_at);
CREATE INDEX IF NOT EXISTS hasil_ujians_peserta_idx ON hasil_ujians (peserta_id);
CREATE INDEX IF NOT EXISTS hasil_ujians_banksoal_idx ON hasil_ujians (banksoal_id);

-- The question sheet reads one part of a participant's paper in paper order.
CREATE INDEX IF NOT EXISTS jawaban_pesertas_part_idx
  ON jawaban_pesertas (peserta_id, jadwal_id, part, created_at);
-- Scanned paper sheets find their essay row by its code within a bank. A code only has to tell
-- apart the answers a scan can still be attached to, those not yet corrected, so it names one
-- such row and is free again once its row is corrected: a bank's 1820 codes serve any number of
-- papers over the years instead of 1820 in all. The paper builder reads the codes in use here.
-- Writes wait while the codes are cleared and the index is made (the index build stops them
-- anyway), so that no paper of a running server takes a code between the two.
DO $$
BEGIN
  IF to_regclass('jawaban_pesertas_open_paper_code_key') IS NULL THEN
    LOCK TABLE jawaban_pesertas IN SHARE ROW EXCLUSIVE MODE;
  END IF;
  IF to_regclass('jawaban_pesertas_open_paper_code_key') IS NULL THEN
    -- Uncorrected rows that share a code could never be told apart by a scan: the earliest keeps
    -- it (the one a scan lookup found first), the later ones are left without.
    UPDATE jawaban_pesertas j SET paper_code = NULL
      FROM (SELECT id, row_number() OVER (PARTITION BY banksoal_id, paper_code ORDER BY created_at, id) AS n
              FROM jawaban_pesertas WHERE paper_code IS NOT NULL AND NOT checked) d
     WHERE j.id = d.id AND d.n > 1;
    CREATE UNIQUE INDEX jawaban_pesertas_open_paper_code_key
      ON jawaban_pesertas (banksoal_id, paper_code) WHERE paper_code IS NOT NULL AND NOT checked;
  END IF;
END
$$;
-- Codes unique for all time, which ran out after 1820 essay answers of a bank.
DROP INDEX IF EXISTS jawaban_pesertas_paper_code_key;
