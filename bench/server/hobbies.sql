-- 10,000 English hobby names of three consonant-vowel pairs. The first pair comes from the id's
-- last two digits, so each two-letter prefix ("Ca", "Mo", ...) matches exactly 100 names.
INSERT INTO hobby (id)
SELECT ('00000000-0000-4000-8000-' || lpad(to_hex(g), 12, '0'))::uuid FROM generate_series(0, 9999) AS g;

WITH pairs AS (
  SELECT i, substr('bcdfghjklmnprstvwxyz', i / 5 + 1, 1) || substr('aeiou', i % 5 + 1, 1) AS pair
  FROM generate_series(0, 99) AS i
)
INSERT INTO hobby_translation (hobby_id, language_code, name)
SELECT ('00000000-0000-4000-8000-' || lpad(to_hex(g), 12, '0'))::uuid, 'en', initcap(a.pair || b.pair || c.pair)
FROM generate_series(0, 9999) AS g
JOIN pairs a ON a.i = g % 100
JOIN pairs b ON b.i = g / 100
JOIN pairs c ON c.i = (g * 37) % 100;

ANALYZE hobby_translation;
