-- Factory contents of config.db: the user and operating settings (table config) and the trigger
-- settings (table trigger). The camera only reads and updates rows; every key it uses is here.
BEGIN;
CREATE TABLE config (item TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL DEFAULT '');
CREATE TABLE trigger (item TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL DEFAULT '');

INSERT INTO config (item, value) VALUES
  ('Channel', '3F'),                 -- all six bands enabled
  ('MaxExpTime', '5'),               -- ms
  ('BandFormConfig', '1'),           -- bands from Cmos1Band..Cmos6Band
  ('Cmos1Band', '450'),
  ('Cmos2Band', '555'),
  ('Cmos3Band', '660'),
  ('Cmos4Band', '720'),
  ('Cmos5Band', '750'),
  ('Cmos6Band', '840'),
  ('PhotoFormat', '0'),              -- TIFF
  ('JpgQuality', '80'),
  ('AppType', '0'),
  ('GpsSource', '3'),
  ('SyncSignalType', '2'),
  ('ApiPortType', '1'),              -- TCP
  ('TransSetNum', '0'),
  ('TransSetImageNum', '1'),
  ('TransRefNum', '0'),
  ('TransRefImageNum', '1'),
  ('calibrationDataMD5', ''),        -- no reflectance planes computed yet
  ('PhotoFormatType', '0'),
  ('ProductionServer', '0');         -- 1: the factory's production server starts with the camera

INSERT INTO trigger (item, value) VALUES
  ('PhotoMode', '0'),                -- trigger off
  ('TimeInterval', '2.000000'),      -- s
  ('MinValidAltitude', '0.000000'),  -- m
  ('SignalTrigType', '0'),           -- rising edge
  ('PwmThreshold', '1.500000'),
  ('Overlap', '75.000000'),          -- per cent
  ('FlyAltitude', '100.000000');     -- m
COMMIT;
