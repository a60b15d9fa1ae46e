-- Master-data backups: one row per archive made; the archive itself lies below the storage folder.
CREATE TABLE IF NOT EXISTS backups (
  id             bigint PRIMARY KEY,            -- the time of the backup in nanoseconds since the epoch
  filename       text COLLATE "C" NOT NULL,     -- storage path of the archive
  version        text NOT NULL,
  detail         text NOT NULL,                 -- JSON of the row counts
  generated_date text NOT NULL,                 -- local time, "YYYY-MM-DD hh:mm:ss"
  bak_type       text NOT NULL DEFAULT 'BAK',
  status         text NOT NULL DEFAULT '00',
  created_at     timestamptz,
  updated_at     timestamptz
);
CREATE INDEX IF NOT EXISTS backups_created_at_idx ON backups (created_at DESC);
