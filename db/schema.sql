-- Every table of the server. Idempotent: each included file uses IF NOT EXISTS forms.
-- Loaded with: psql -v ON_ERROR_STOP=1 -f db/schema.sql (the includes are relative to this file).
\ir schema/01_core.sql
\ir schema/10_access.sql
\ir schema/20_admin.sql
\ir schema/30_questions.sql
\ir schema/40_curriculum.sql
