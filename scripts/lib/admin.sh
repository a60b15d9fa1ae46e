#!/usr/bin/env bash
# The first head master's password. db/seed.sql creates the account (admin@cbt.local) without a
# usable password; scripts/run calls seed_admin after loading the database:
#
#   seed_admin [DATABASE]     (default: cbt; needs the functions of scripts/lib/pg.sh)
#
# - CBT_ADMIN_PASSWORD set and not empty: the account's password becomes that one (nothing is
#   written when it already is), and its earlier sessions end.
# - otherwise, only while the account has no usable password: a password is generated, set and
#   printed once on standard error. Later starts leave it alone.
#
# The clear password never reaches a command line or a file: it travels in the environment of
# one perl process, which computes the bcrypt hash (cost 12, "$2a$") with the system's crypt().

CBT_ADMIN_ID=6f1c2a3e-9b4d-4e7a-8c5f-2d0b7e4a1c93
CBT_ADMIN_EMAIL=admin@cbt.local

# 22 symbols of bcrypt's own base-64 alphabet from the random source.
cbt_admin_salt() {
  local s=""
  while [ "${#s}" -lt 22 ]; do
    s+=$(head -c 64 /dev/urandom | LC_ALL=C tr -dc './A-Za-z0-9')
  done
  printf '%s' "${s:0:22}"
}

# cbt_admin_crypt SETTING: crypt() of $CBT_ADMIN_PW_IN with the given salt or stored hash.
cbt_admin_crypt() {
  CBT_ADMIN_SETTING=$1 perl -e 'my $h = crypt($ENV{CBT_ADMIN_PW_IN}, $ENV{CBT_ADMIN_SETTING});
    print defined $h ? $h : ""'
}

cbt_admin_is_bcrypt() { [[ $1 =~ ^\$2[aby]\$[0-9]{2}\$[./A-Za-z0-9]{53}$ ]]; }

seed_admin() {
  local db=${1:-cbt} stored pw hash generated=0
  # "x" + the stored value, so that an account row and a missing one can be told apart
  stored=$(printf "SELECT 'x' || password FROM users WHERE id = '%s';\n" "$CBT_ADMIN_ID" |
    cbt_pg_psql -d "$db" -tA) || { printf '[admin] error: cannot read the head-master account\n' >&2; return 1; }
  if [ -z "$stored" ]; then
    printf '[admin] no head-master account %s in %s (deleted); nothing to set\n' "$CBT_ADMIN_EMAIL" "$db" >&2
    return 0
  fi
  stored=${stored#x}

  if [ -n "${CBT_ADMIN_PASSWORD:-}" ]; then
    pw=$CBT_ADMIN_PASSWORD
    if [ "$(printf "%s" "$pw" | wc -c)" -gt 72 ]; then
      printf '[admin] error: CBT_ADMIN_PASSWORD is longer than 72 bytes (bcrypt would ignore the rest)\n' >&2
      return 1
    fi
    if cbt_admin_is_bcrypt "$stored" && [ "$(CBT_ADMIN_PW_IN=$pw cbt_admin_crypt "$stored")" = "$stored" ]; then
      return 0
    fi
  elif cbt_admin_is_bcrypt "$stored"; then
    return 0
  else
    pw=$(cbt_random 20)
    generated=1
  fi

  hash=$(CBT_ADMIN_PW_IN=$pw cbt_admin_crypt "\$2a\$12\$$(cbt_admin_salt)")
  if ! cbt_admin_is_bcrypt "$hash"; then
    printf '[admin] error: the system crypt() made no bcrypt hash\n' >&2
    return 1
  fi
  # The hash holds only [./A-Za-z0-9$] (checked above), so it is safe inside the quotes.
  printf "BEGIN;
UPDATE users SET password = '%s', updated_at = now() WHERE id = '%s';
DELETE FROM personal_access_tokens WHERE tokenable_id = '%s';
COMMIT;\n" "$hash" "$CBT_ADMIN_ID" "$CBT_ADMIN_ID" | cbt_pg_psql -d "$db" ||
    { printf '[admin] error: cannot set the head-master password\n' >&2; return 1; }

  if [ "$generated" = 1 ]; then
    {
      printf '\n============================================================\n'
      printf ' First head-master account (shown only this once):\n'
      printf '   e-mail:   %s\n' "$CBT_ADMIN_EMAIL"
      printf '   password: %s\n' "$pw"
      printf ' Change it after signing in, or set CBT_ADMIN_PASSWORD.\n'
      printf '============================================================\n\n'
    } >&2
  else
    printf '[admin] head-master password of %s set from CBT_ADMIN_PASSWORD\n' "$CBT_ADMIN_EMAIL" >&2
  fi
}
