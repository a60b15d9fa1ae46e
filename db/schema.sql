-- Every table of the server. Idempotent: each included file uses IF NOT EXISTS forms.
-- Loaded with: psql -v ON_ERROR_STOP=1 -f db/schema.sql (the includes are relative to this file).
\ir schema/01_core.sql
\ir schema/10_access.sql
\ir schema/20_admin.sql
\ir schema/30_questions.sql
\ir schema/40_curriculum.sql
\ir schema/50_banks.sql
\ir schema/60_participants.sql
\ir schema/70_scheduling.sql
\ir schema/80_exam_entry.sql
\ir schema/81_exam_sheet.sql
\ir schema/90_results.sql
\ir schema/91_statistics.sql
\ir schema/92_assistant.sql
\ir schema/93_backup.sql
