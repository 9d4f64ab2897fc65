# Quotes inside texts, texts outside Latin-1 in a wide column, and Latin-1 letters beyond ASCII.
CREATE TABLE Q (K INTEGER, S VARCHAR(20), W WIDEVARCHAR(20))
CREATE INDEX Q_W ON Q (W)
INSERT INTO Q VALUES (1, 'it''s', 'Ωμέγα')
INSERT INTO Q VALUES (2, 'say "hi"', '日本語')
INSERT INTO Q VALUES (3, '''''', '😀 ok')
INSERT INTO Q VALUES (4, 'café', 'Grüße')
INSERT INTO Q VALUES (5, 'a;b--c', 'Ωμέγα')
---
SELECT K FROM Q WHERE S = 'it''s'
SELECT K FROM Q WHERE S = ''''''
SELECT K FROM Q WHERE S LIKE '%"%'
SELECT K FROM Q WHERE W = 'Ωμέγα'
SELECT K FROM Q WHERE W = '日本語'
SELECT K, W FROM Q WHERE W LIKE '%ok'
SELECT W, COUNT(*) FROM Q GROUP BY W
SELECT DISTINCT W FROM Q
SELECT K, S FROM Q WHERE S = 'café'
INSERT INTO Q VALUES (6, 'x''y''z', 'Привет')
UPDATE Q SET W = 'ελληνικά', S = 'o''k' WHERE K = 2
SELECT K, S, W FROM Q WHERE K > 1
SELECT K FROM Q WHERE W IN (SELECT W FROM Q WHERE K = 1)
SELECT COUNT(*) FROM Q WHERE S = 'a;b--c'
DELETE FROM Q WHERE W = 'Привет'
