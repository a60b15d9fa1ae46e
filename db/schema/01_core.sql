-- tables of the server core

-- Behaviour that administrators change while the server runs: one text value per code. Rows are
-- provisioned by db/seed.sql; the server only updates values of existing codes.
CREATE TABLE IF NOT EXISTS settings (
  code  text PRIMARY KEY,
  value text NOT NULL DEFAULT ''
);
