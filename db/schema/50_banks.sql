-- Question banks: the columns the bank service writes on top of the bank table of the questions
-- area, the indexes of the bank lists, and the lineage of copied banks.
--
-- The bank table is created with the questions; the ALTERs give a database made before this file
-- the same columns (they do nothing where the columns exist already).
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS competence_id text COLLATE "C";
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS kode_banksoal text NOT NULL DEFAULT '';
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS is_locked boolean NOT NULL DEFAULT false;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS sequence_type bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS key_lock text;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS lock_by text COLLATE "C";
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS persen text;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS matpel_id text COLLATE "C";
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS author text COLLATE "C";
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code01_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code02_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code03_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code04_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code05_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code06_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code07_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code08_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code09_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code10_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code11_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code12_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code13_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code14_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code15_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS code16_max bigint NOT NULL DEFAULT 0;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS created_at timestamptz;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS updated_at timestamptz;
ALTER TABLE banksoals ADD COLUMN IF NOT EXISTS supports text;

-- The lists read newest first: everything, one author's banks (the author index of the questions
-- area), one subject's banks; the code filter is a substring match, which a trigram index serves.
-- Where the database refuses the extension the filter still works, only without that index.
CREATE INDEX IF NOT EXISTS banksoals_created_at_idx ON banksoals (created_at DESC);
CREATE INDEX IF NOT EXISTS banksoals_matpel_created_at_idx ON banksoals (matpel_id, created_at DESC);
DO $$
BEGIN
  CREATE EXTENSION IF NOT EXISTS pg_trgm;
  CREATE INDEX IF NOT EXISTS banksoals_kode_trgm_idx ON banksoals USING gin (kode_banksoal gin_trgm_ops);
EXCEPTION WHEN OTHERS THEN
  RAISE NOTICE 'banksoals: no trigram index on kode_banksoal (%)', SQLERRM;
END
$$;

-- The lineage of a copied bank: chain lists, nearest first and joined by ",", the banks whose
-- questions it holds copies of. One row per bank: the writers insert on the unique bank key and
-- extend the row that is there.
CREATE TABLE IF NOT EXISTS banksoal_chains (
  id          text COLLATE "C" PRIMARY KEY,
  banksoal_id text COLLATE "C" NOT NULL,
  chain       text
);

-- A database made before the key may hold several rows for one bank (two pastes that both found
-- none). They are merged into the oldest row (the smallest ULID), whose chain keeps its own ids in
-- their order followed by the other rows' ids not listed yet, so every source stays in the
-- lineage; then the others go and the key is made. The table is locked meanwhile, so no new
-- duplicate slips in before the key exists; on a database with the key all of this finds nothing.
DO $$
BEGIN
  LOCK TABLE banksoal_chains IN SHARE ROW EXCLUSIVE MODE;
  WITH dup AS (
    SELECT banksoal_id, min(id) AS keep_id FROM banksoal_chains GROUP BY banksoal_id HAVING count(*) > 1
  ), ids AS (
    SELECT c.banksoal_id, c.id, e.elem, e.ord
    FROM banksoal_chains c
    JOIN dup d ON d.banksoal_id = c.banksoal_id
    CROSS JOIN LATERAL unnest(string_to_array(c.chain, ',')) WITH ORDINALITY AS e(elem, ord)
    WHERE e.elem <> ''
  ), firsts AS (
    SELECT DISTINCT ON (banksoal_id, elem) banksoal_id, id, elem, ord FROM ids ORDER BY banksoal_id, elem, id, ord
  ), merged AS (
    SELECT banksoal_id, string_agg(elem, ',' ORDER BY id, ord) AS chain FROM firsts GROUP BY banksoal_id
  )
  UPDATE banksoal_chains c SET chain = m.chain
  FROM dup d LEFT JOIN merged m ON m.banksoal_id = d.banksoal_id
  WHERE c.id = d.keep_id;
  DELETE FROM banksoal_chains c USING banksoal_chains k WHERE k.banksoal_id = c.banksoal_id AND k.id < c.id;
  CREATE UNIQUE INDEX IF NOT EXISTS banksoal_chains_banksoal_id_key ON banksoal_chains (banksoal_id);
END
$$;
DROP INDEX IF EXISTS banksoal_chains_banksoal_id_idx;  -- the key serves the lookup by bank
