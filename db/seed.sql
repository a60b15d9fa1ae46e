-- Reference rows provisioned outside the server's own routes. Idempotent (ON CONFLICT DO NOTHING).
\ir seed/01_settings.sql
\ir seed/10_access.sql
\ir seed/20_admin.sql
\ir seed/40_religions.sql
