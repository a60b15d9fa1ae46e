-- Exam tokens.

-- The codes administrators generate and participants type at enrolment. Rows are never deleted;
-- the token in force is the one with the latest expiry.
CREATE TABLE IF NOT EXISTS tokens (
  id         text PRIMARY KEY,
  token      text NOT NULL,
  status     integer NOT NULL DEFAULT 1,
  expired_at timestamptz NULL,
  created_at timestamptz NULL,
  updated_at timestamptz NULL
);
-- The token in force (enrolment) and the administrators' list of the newest.
CREATE INDEX IF NOT EXISTS tokens_expired_at_idx ON tokens (expired_at DESC NULLS LAST);
CREATE INDEX IF NOT EXISTS tokens_created_at_idx ON tokens (created_at DESC NULLS LAST);
