-- feature information: one audio guide per administration screen, looked up by the screen's menu
-- group code. The files themselves are provisioned in the storage folder beside these rows
-- (directory-generic-gen/feature-info/<code>.mp3); a missing file only silences that guide.
INSERT INTO feature_infos (id, name, code, content) VALUES
  (1,  'Peserta',                     '0001', 'directory-generic-gen/feature-info/0001.mp3'),
  (2,  'Menu',                        '0002', 'directory-generic-gen/feature-info/0002.mp3'),
  (3,  'Hak akses',                   '0003', 'directory-generic-gen/feature-info/0003.mp3'),
  (4,  'Grup',                        '0004', 'directory-generic-gen/feature-info/0004.mp3'),
  (5,  'Mata pelajaran',              '0005', 'directory-generic-gen/feature-info/0005.mp3'),
  (6,  'Jurusan',                     '0006', 'directory-generic-gen/feature-info/0006.mp3'),
  (7,  'Pengguna',                    '0007', 'directory-generic-gen/feature-info/0007.mp3'),
  (8,  'Agama',                       '0008', 'directory-generic-gen/feature-info/0008.mp3'),
  (9,  'Kompetensi',                  '0009', 'directory-generic-gen/feature-info/0009.mp3'),
  (10, 'Bank soal',                   '0010', 'directory-generic-gen/feature-info/0010.mp3'),
  (11, 'Jadwal ujian',                '0011', 'directory-generic-gen/feature-info/0011.mp3'),
  (12, 'Token ujian',                 '0012', 'directory-generic-gen/feature-info/0012.mp3'),
  (13, 'Monitor ujian',               '0013', 'directory-generic-gen/feature-info/0013.mp3'),
  (14, 'Ujian peserta',               '0014', 'directory-generic-gen/feature-info/0014.mp3'),
  (15, 'Login peserta',               '0015', 'directory-generic-gen/feature-info/0015.mp3'),
  (16, 'Koreksi',                     '0016', 'directory-generic-gen/feature-info/0016.mp3'),
  (17, 'Hasil ujian',                 '0017', 'directory-generic-gen/feature-info/0017.mp3'),
  (18, 'Analisis bank soal',          '0018', 'directory-generic-gen/feature-info/0018.mp3'),
  (19, 'Ledger peserta',              '0019', 'directory-generic-gen/feature-info/0019.mp3'),
  (20, 'Pengaturan',                  '0020', 'directory-generic-gen/feature-info/0020.mp3'),
  (21, 'Event, sesi dan ruang ujian', '0021', 'directory-generic-gen/feature-info/0021.mp3'),
  (22, 'Anggota grup',                '0022', 'directory-generic-gen/feature-info/0022.mp3'),
  (23, 'Backup',                      '0023', 'directory-generic-gen/feature-info/0023.mp3'),
  (24, 'Perangkat ujian',             '0024', 'directory-generic-gen/feature-info/0024.mp3'),
  (25, 'Pintasan dasbor',             '0025', 'directory-generic-gen/feature-info/0025.mp3')
ON CONFLICT (id) DO NOTHING;
-- later rows added by hand take ids after the seeded ones (a DO block, so loading prints nothing)
DO $seq$
BEGIN
  PERFORM setval(pg_get_serial_sequence('feature_infos', 'id'), GREATEST((SELECT max(id) FROM feature_infos), 1));
END
$seq$;
