-- Access control: administrator accounts, their access tokens, the administration screens and the
-- permission codes of the roles.

CREATE TABLE IF NOT EXISTS users (
  id         text PRIMARY KEY,
  name       text NOT NULL DEFAULT '',
  email      text NOT NULL,
  password   text NOT NULL DEFAULT '',
  role       text NOT NULL DEFAULT '',
  created_at timestamptz NULL,
  updated_at timestamptz NULL
);
-- The e-mail is the sign-in name: exact, case-sensitive, one account each.
CREATE UNIQUE INDEX IF NOT EXISTS users_email_key ON users (email);
CREATE INDEX IF NOT EXISTS users_name_idx ON users (name);

-- Only the SHA-256 of each token is stored.
CREATE TABLE IF NOT EXISTS personal_access_tokens (
  id             bigserial PRIMARY KEY,
  tokenable_type text NOT NULL DEFAULT 'User',
  tokenable_id   text NOT NULL,
  name           text NOT NULL DEFAULT '',
  token          text NOT NULL,
  created_at     timestamptz NULL,
  updated_at     timestamptz NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS personal_access_tokens_token_key ON personal_access_tokens (token);
CREATE INDEX IF NOT EXISTS personal_access_tokens_tokenable_id_idx ON personal_access_tokens (tokenable_id);

CREATE TABLE IF NOT EXISTS menus (
  code    text PRIMARY KEY,
  title   text NOT NULL DEFAULT '',
  "order" integer NOT NULL DEFAULT 0
);

-- A role holds a code when a row links them; the same code may be stored twice. The serial id
-- keeps the order in which a role's codes were stored.
CREATE TABLE IF NOT EXISTS role_menus (
  id        bigserial PRIMARY KEY,
  role_code text NOT NULL,
  menu_code text NOT NULL
);
CREATE INDEX IF NOT EXISTS role_menus_role_code_idx ON role_menus (role_code, id);
