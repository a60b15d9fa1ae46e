-- media library, dashboard shortcuts, feature information

-- One directory row per owner (a question bank) naming its folder under the storage folder, and
-- one file row per stored file (name = storage path, parent_id = the directory row's id).
CREATE TABLE IF NOT EXISTS medias (
  id           text PRIMARY KEY,
  name         text NOT NULL,
  is_directory boolean NOT NULL DEFAULT false,
  parent_id    text,
  created_at   timestamptz,
  updated_at   timestamptz
);
CREATE INDEX IF NOT EXISTS medias_parent_id_idx ON medias (parent_id);

-- Each administrator's private dashboard links; icon is a storage path under "shortcut-icons".
CREATE TABLE IF NOT EXISTS shortcuts (
  id          text PRIMARY KEY,
  user_id     text NOT NULL,
  name        text NOT NULL DEFAULT '',
  destination text NOT NULL DEFAULT '',
  icon        text
);
CREATE INDEX IF NOT EXISTS shortcuts_user_id_idx ON shortcuts (user_id);

-- Feature code -> storage path of the file (an audio guide) that explains the feature.
CREATE TABLE IF NOT EXISTS feature_infos (
  id      bigserial PRIMARY KEY,
  name    text NOT NULL DEFAULT '',
  code    text NOT NULL DEFAULT '',
  content text NOT NULL DEFAULT ''
);
