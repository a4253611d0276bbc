-- One kept monitor run of 1,000 accounts × 20 loops, a list and an exchange
-- call each: 40,000 calls, mostly refused, a few granted, failed and cut short.
.timeout 5000
BEGIN IMMEDIATE;
INSERT INTO runs (kind, started_at, transport, sid, pid, name, accounts, clock_offset_ms,
  clock_uncertainty_ms, first_sent_ms, first_answered_ms, grants, calls, outcome, ended_at)
  VALUES ('monitor', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER), 'wss', 100, 1, '压力图', 1000,
    -3.2, 2.5, -0.8, 18.4, 0, 40000, 'granted', CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER) + 3000);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999),
c AS (
  SELECT i, (i / 2) % 1000 AS acct, i / 2000 AS lp, i % 2 AS ex,
         (abs(random()) % 1000) / 1000.0 AS r1, (abs(random()) % 1000) / 1000.0 AS r2
  FROM n)
INSERT INTO attempts (run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms, rtt_ms, error, granted)
SELECT last_insert_rowid(), i + 1, lp + 1, 100000 + acct,
       CASE ex WHEN 1 THEN 'exchange' ELSE 'list' END, 1,
       CASE WHEN r2 < 0.03 THEN 0 WHEN ex = 1 AND r2 > 0.995 THEN 200 WHEN ex = 1 THEN 500 ELSE 200 END,
       CASE WHEN r2 < 0.03 THEN '' WHEN ex = 1 AND r2 > 0.995 THEN '兑换成功' WHEN ex = 1 THEN '库存不足' ELSE 'ok' END,
       round(lp * 120 + acct * 0.004 - 1 + r1 * 3 + ex * 22, 3),
       round(14 + r1 * 10 + r2 * 6, 3),
       CASE WHEN r2 < 0.01 THEN 'connect: connection refused' WHEN r2 < 0.03 THEN 'context canceled' ELSE '' END,
       CASE WHEN ex = 1 AND r2 > 0.995 THEN 1 ELSE 0 END
FROM c;
UPDATE runs SET grants = (SELECT count(*) FROM attempts WHERE run_id = runs.id AND granted = 1)
  WHERE id = (SELECT max(id) FROM runs);
COMMIT;
