-- The administration screens, the permission codes each role starts with, and the first head
-- master. Written once, into a database whose "menus" is still empty, so a later load keeps
-- what the administrators changed since (role permissions, accounts).
--
-- The head master gets no usable password here: scripts/run (seed_admin in scripts/lib/admin.sh)
-- sets its bcrypt hash from CBT_ADMIN_PASSWORD, or from a generated password it prints once.
DO $seed$
BEGIN
  IF EXISTS (SELECT 1 FROM menus) THEN
    RETURN;
  END IF;

  INSERT INTO menus (code, title, "order") VALUES
    ('0001', 'Peserta', 1),
    ('0002', 'Menu', 2),
    ('0003', 'Hak Akses', 3),
    ('0004', 'Grup', 4),
    ('0005', 'Mata Pelajaran', 5),
    ('0006', 'Jurusan', 6),
    ('0007', 'Pengguna', 7),
    ('0008', 'Agama', 8),
    ('0009', 'Kompetensi', 9),
    ('0010', 'Bank Soal', 10),
    ('0011', 'Jadwal Ujian', 11),
    ('0012', 'Token Ujian', 12),
    ('0013', 'Monitor Ujian', 13),
    ('0014', 'Ujian Peserta', 14),
    ('0015', 'Login Peserta', 15),
    ('0016', 'Koreksi', 16),
    ('0017', 'Hasil Ujian', 17),
    ('0018', 'Analisis Bank Soal', 18),
    ('0019', 'Leger Peserta', 19),
    ('0020', 'Pengaturan', 20),
    ('0021', 'Event, Sesi dan Ruang', 21),
    ('0022', 'Anggota Grup', 22),
    ('0023', 'Backup', 23),
    ('0024', 'Perangkat Ujian', 24),
    ('0025', 'Shortcut', 25)
  ON CONFLICT (code) DO NOTHING;

  -- (role, screen, action letters): the head master holds every code, the teacher the question
  -- and result screens, the operator the participant and exam screens.
  INSERT INTO role_menus (role_code, menu_code)
  SELECT g.role_code, g.screen || substr(g.letters, i, 1)
  FROM (VALUES
    (1, 'EVIL', '0001', 'ABCDEFGHI'), (2, 'EVIL', '0002', 'A'), (3, 'EVIL', '0003', 'AB'),
    (4, 'EVIL', '0004', 'ABCD'), (5, 'EVIL', '0005', 'ABCDE'), (6, 'EVIL', '0006', 'ABCD'),
    (7, 'EVIL', '0007', 'ABCD'), (8, 'EVIL', '0008', 'A'), (9, 'EVIL', '0009', 'ABCDEFG'),
    (10, 'EVIL', '0010', 'ABCDEFGHIJKLMNO'), (11, 'EVIL', '0011', 'ABCDEF'), (12, 'EVIL', '0012', 'AB'),
    (13, 'EVIL', '0013', 'A'), (14, 'EVIL', '0014', 'ABC'), (15, 'EVIL', '0015', 'A'),
    (16, 'EVIL', '0016', 'ABC'), (17, 'EVIL', '0017', 'A'), (18, 'EVIL', '0018', 'ABC'),
    (19, 'EVIL', '0019', 'A'), (20, 'EVIL', '0020', 'A'), (21, 'EVIL', '0021', 'ABCDEFGHIJKLMN'),
    (22, 'EVIL', '0022', 'ABCD'), (23, 'EVIL', '0023', 'AB'), (24, 'EVIL', '0024', 'A'),
    (25, 'EVIL', '0025', 'ABC'),
    (31, 'EVAL', '0005', 'A'), (32, 'EVAL', '0006', 'A'), (33, 'EVAL', '0008', 'A'),
    (34, 'EVAL', '0009', 'ABCDEFG'), (35, 'EVAL', '0010', 'ABCDEFGHIJKLMNO'), (36, 'EVAL', '0016', 'ABC'),
    (37, 'EVAL', '0017', 'A'), (38, 'EVAL', '0018', 'ABC'), (39, 'EVAL', '0019', 'A'),
    (40, 'EVAL', '0025', 'ABC'),
    (51, 'OPRA', '0001', 'ABCDEFGHI'), (52, 'OPRA', '0004', 'ABCD'), (53, 'OPRA', '0005', 'A'),
    (54, 'OPRA', '0011', 'ABCDEF'), (55, 'OPRA', '0012', 'AB'), (56, 'OPRA', '0013', 'A'),
    (57, 'OPRA', '0014', 'ABC'), (58, 'OPRA', '0015', 'A'), (59, 'OPRA', '0017', 'A'),
    (60, 'OPRA', '0021', 'ABCDEFGHIJKLMN'), (61, 'OPRA', '0022', 'ABCD'), (62, 'OPRA', '0024', 'A'),
    (63, 'OPRA', '0025', 'ABC')
  ) AS g(pos, role_code, screen, letters)
  CROSS JOIN LATERAL generate_series(1, length(g.letters)) AS i
  ORDER BY g.pos, i;

  INSERT INTO users (id, name, email, password, role, created_at, updated_at)
  VALUES ('6f1c2a3e-9b4d-4e7a-8c5f-2d0b7e4a1c93', 'Kepala Sekolah', 'admin@cbt.local', '!', 'EVIL', now(), NULL)
  ON CONFLICT DO NOTHING;
END
$seed$;
