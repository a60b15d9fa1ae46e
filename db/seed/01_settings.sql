-- settings rows: every code the server or the two web applications read. Flags compare with "Y".
INSERT INTO settings (code, value) VALUES
  -- exam-client secret; empty admits no exam client until an administrator sets one
  ('SECRET_QORV_BROWSER', ''),
  -- "Y": a participant still signed in is refused at login
  ('LOGIN_ONCE_ATIME', 'N'),
  -- "Y": the participant's device must have been verified today
  ('VERIFIED_DEVICE', 'N'),
  -- JSON list of admitted client-type rules ({"code","value"}); an empty list admits every client
  ('BROWSER_ALLOW_TYPE', '[]'),
  -- "00": a participant with a running attempt needs the logout code; "01": no code
  ('SECRET_QORV_LOGOUT_ACTIVE', '01'),
  ('SECRET_QORV_LOGOUT', ''),
  -- lifetime of a new exam token, seconds
  ('TOKEN_EXPIRED', '900'),
  -- "Y": focus reports count toward blocking
  ('AUTO_BLOCK', 'N'),
  -- focus losses at which a participant is blocked
  ('MAX_COUNTER_OUT', '3'),
  ('INSTANT_NAME', 'Nama Sekolah'),
  ('INSTANT_CITY', 'Kota'),
  ('INSTANT_ADDRESS', ''),
  -- image settings: storage path of a PNG under "qorv-setting", empty for none
  ('INSTANT_LOGO_1712LGX', ''),
  ('INSTANT_KOP_1712LGX', ''),
  -- HTML settings; an empty finish text serves the built-in one
  ('EXAM_TEXT_WELCOME_PARSEDXX88', '<p>Selamat datang di ujian berbasis komputer. Bacalah setiap soal dengan teliti dan kerjakan dengan jujur.</p>'),
  ('EXAM_TEXT_FINISH_PARSEDXX88', ''),
  ('EXAM_THEME', '1'),
  ('BROWSER_AGENT', '')
ON CONFLICT (code) DO NOTHING;
