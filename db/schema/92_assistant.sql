-- AI chat prompts and tools.

-- One row per chat message. A session has no row of its own: it is the rows of one session_id in
-- id order (ULIDs of one process sort in creation order). side is "system", "user" or "assistance".
CREATE TABLE IF NOT EXISTS prompts (
  id           text PRIMARY KEY,
  location_id  text NOT NULL DEFAULT '',
  secondary_id text,
  session_id   text NOT NULL,
  user_id      text NOT NULL DEFAULT '',
  side         text NOT NULL,
  content      text NOT NULL DEFAULT '',
  hide         boolean NOT NULL DEFAULT false,
  created_at   timestamptz
);
CREATE INDEX IF NOT EXISTS prompts_session_id_idx ON prompts (session_id, id);
CREATE INDEX IF NOT EXISTS prompts_user_id_idx ON prompts (user_id, location_id, id);

-- Texts for the assistant, provisioned outside the server (nothing here writes them). The four
-- text columns after name hold the database-text ciphertext, or plain text read as stored.
CREATE TABLE IF NOT EXISTS tools (
  id          text PRIMARY KEY,
  location    text NOT NULL DEFAULT '',
  type        text NOT NULL DEFAULT '',
  name        text NOT NULL DEFAULT '',
  description text,
  parameters  text NOT NULL DEFAULT '',
  required    text,
  script      text
);
CREATE INDEX IF NOT EXISTS tools_name_idx ON tools (name, id);
CREATE INDEX IF NOT EXISTS tools_location_idx ON tools (location, id);
