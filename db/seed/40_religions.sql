-- The religions a participant can profess. Subject and participant workbooks name them by kode.
INSERT INTO agamas (id, kode, nama, created_at, updated_at) VALUES
  ('7025641c-ec7e-4ca0-86bc-361ed8e59e30', '1', 'Islam',     now(), now()),
  ('ee4ca43e-b0e1-4ffb-9098-41e8f6305f37', '2', 'Kristen',   now(), now()),
  ('5ae0f2d4-ba7d-404e-9479-8aab1ed7766d', '3', 'Katolik',   now(), now()),
  ('38d556b7-1c61-4228-9b33-407aa2b62bde', '4', 'Hindu',     now(), now()),
  ('966d6fba-8b01-4373-a27e-78d7e7a7c576', '5', 'Buddha',    now(), now()),
  ('36b0060d-3aed-4f20-9810-814936efe514', '6', 'Khonghucu', now(), now())
ON CONFLICT (id) DO NOTHING;
