# An empty text is NULL in our dialect, whichever statement writes it: INSERT, an UPDATE that
# sets every row to one constant (written by the engine all at once), an UPDATE by expression.
CREATE TABLE E (K INTEGER, S VARCHAR(8), W VARCHAR(3))
CREATE UNIQUE INDEX E_K ON E (K)
CREATE INDEX E_S ON E (S)
INSERT INTO E VALUES (1, 'a', 'x')
INSERT INTO E VALUES (2, NULL, 'y')
INSERT INTO E VALUES (3, 'it''s', NULL)
---
ours: INSERT INTO E VALUES (4, '', 'z')
lite: INSERT INTO E VALUES (4, NULL, 'z')
ours: UPDATE E SET S = '' WHERE K = 1
lite: UPDATE E SET S = NULL WHERE K = 1
ours: SELECT K FROM E WHERE S = ''
lite: SELECT K FROM E WHERE S IS NULL
ours: SELECT K, W FROM E WHERE S <> ''
lite: SELECT K, W FROM E WHERE S IS NOT NULL
ours: UPDATE E SET S = '', W = ''
lite: UPDATE E SET S = NULL, W = NULL
SELECT COUNT(S), COUNT(W), COUNT(*) FROM E
ours: UPDATE E SET S = 'b' || W WHERE K > 2
lite: UPDATE E SET S = 'b' || coalesce(W, '') WHERE K > 2
ours: SELECT K FROM E WHERE S = '' ORDER BY K
lite: SELECT K FROM E WHERE S IS NULL ORDER BY K
