-- A table of 300000 rows built by a recursive query, an index, and queries
-- that sort, group and join over it.
PRAGMA journal_mode = WAL;
CREATE TABLE item(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT, value REAL);
WITH RECURSIVE n(i, x) AS (
  SELECT 1, 12345
  UNION ALL
  SELECT i + 1, (x * 1103515245 + 12345) % 2147483648 FROM n WHERE i < 300000
)
INSERT INTO item SELECT i, x % 997, printf('item-%08x', x), (x % 100000) / 7.0 FROM n;
CREATE INDEX item_grp ON item(grp, value);
SELECT count(*), sum(grp), printf('%.3f', sum(value)) FROM item;
SELECT grp, count(*), printf('%.3f', avg(value)), min(name) FROM item GROUP BY grp ORDER BY 2 DESC, 1 LIMIT 5;
SELECT count(*) FROM item a JOIN item b ON a.grp = b.grp AND b.id = a.id + 997 WHERE a.value > b.value;
UPDATE item SET value = value * 2 WHERE grp % 3 = 0;
DELETE FROM item WHERE id % 5 = 0;
SELECT count(*), printf('%.3f', sum(value)) FROM item;
SELECT name FROM item ORDER BY value DESC, id LIMIT 3;
PRAGMA integrity_check;
