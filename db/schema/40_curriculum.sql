-- Curriculum: majors, religions and subjects.
--
-- Identifiers are compared byte for byte (COLLATE "C"): they are UUID texts, never words. Codes are
-- not unique: imports name majors and religions by them, and two rows may share one. No foreign
-- key ties a subject to the majors, religion or accounts it names: those lists are JSON texts that
-- keep ids of rows deleted since, as the services expect.

CREATE TABLE IF NOT EXISTS jurusans (
  id   text COLLATE "C" PRIMARY KEY,
  kode text NOT NULL DEFAULT '',
  nama text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS jurusans_kode_idx ON jurusans (kode);

-- Reference rows, provisioned with the database (db/seed); the server only reads them.
CREATE TABLE IF NOT EXISTS agamas (
  id         text COLLATE "C" PRIMARY KEY,
  kode       text NOT NULL DEFAULT '',
  nama       text NOT NULL DEFAULT '',
  created_at timestamptz,
  updated_at timestamptz
);

-- jurusan_id and correctors hold compact JSON arrays of ids (NULL for none); agama_id one id.
CREATE TABLE IF NOT EXISTS matpels (
  id         text COLLATE "C" PRIMARY KEY,
  kode_mapel text NOT NULL DEFAULT '',
  jurusan_id text,
  agama_id   text COLLATE "C",
  correctors text,
  nama       text,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX IF NOT EXISTS matpels_nama_idx ON matpels (nama);
