-- Factory contents of product_info.db: the product and network identity (table info).
BEGIN;
CREATE TABLE info (item TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL DEFAULT '');

INSERT INTO info (item, value) VALUES
  ('Language', '0'),
  ('LocalIP', '192.168.1.54'),
  ('ProLocalIP', '192.168.8.251'),
  ('SN', 'ZC240100001'),             -- C: the pro edition
  ('SoftwareVersion', 'V1.0.0'),
  ('Mac', '44:ea:d8:18:47:ba'),
  ('Info1', '192.168.1.234'),        -- user server address
  ('Info2', '23001'),                -- command port
  ('Info3', '23002'),                -- media port
  ('Cmos1Band', '450'),
  ('Cmos2Band', '555'),
  ('Cmos3Band', '660'),
  ('Cmos4Band', '720'),
  ('Cmos5Band', '750'),
  ('Cmos6Band', '840');
COMMIT;
