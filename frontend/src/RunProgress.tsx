import { useEffect, useState } from 'react';
import { Tag, Tooltip, Typography } from 'antd';
import type { MonitorProgress, MonitorSummary } from './model';
import { LEAD_MEANING, aimParts, clockText, msSinceStart, msText, msUntilStart, offsetText } from './runClock';

// Redraws the component a few times a second while `on`; the interval goes
// with it.
function useLocalNow(on: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!on) return undefined;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 100);
    return () => clearInterval(timer);
  }, [on]);
  return now;
}

// " · 往返 30.4 ms · 提前 12.3 ms" when the first call was aimed, with what
// 提前 means on hover.
function Aim({ rttMs, aimLeadMs }: { rttMs: unknown; aimLeadMs: unknown }) {
  const parts = aimParts(rttMs, aimLeadMs);
  if (!parts) return null;
  return (
    <>
      {` · ${parts.rtt} · `}
      <Tooltip title={LEAD_MEANING}>
        <span className="q-lead" data-testid="aim-lead">
          {parts.lead}
        </span>
      </Tooltip>
    </>
  );
}

interface Props {
  progress: MonitorProgress | null;
  summary: MonitorSummary | null;
}

// The run's line under the start button: countdown, progress, then figures.
export function RunProgress({ progress, summary }: Props) {
  const ticking = progress !== null && (progress.phase === 'waiting' || progress.phase === 'running');
  const now = useLocalNow(ticking);
  if (summary && (!progress || progress.phase === 'done')) {
    return (
      <div className="q-run-progress" data-testid="run-summary">
        <Typography.Text>
          <Tooltip title="本程序测得的时刻, 从开始时刻算起">
            <Tag color="blue">客户端</Tag>
          </Tooltip>
          {`首次发送 ${msText(summary.firstSentMs, true)} ms · 首次应答 ${msText(summary.firstAnsweredMs, true)} ms`}
        </Typography.Text>
        <Typography.Text type="secondary">
          {`请求 ${summary.attempts} · 成功 ${summary.granted} · 账号 ${summary.accounts} · 偏差 ${msText(summary.offsetMs, true)} ms`}
          <Aim rttMs={summary.rttMs} aimLeadMs={summary.aimLeadMs} />
        </Typography.Text>
      </div>
    );
  }
  if (!progress || progress.phase === 'done') return null;
  const offset = (
    <>
      {offsetText(progress.offsetMs, progress.uncertaintyMs)}
      <Aim rttMs={progress.rttMs} aimLeadMs={progress.aimLeadMs} />
    </>
  );
  if (progress.phase === 'waiting') {
    return (
      <div className="q-run-progress" data-testid="run-countdown">
        <Typography.Text strong>
          <Tag color="blue">倒计时</Tag>
          {clockText(msUntilStart(progress.startAt, progress.offsetMs, now))}
        </Typography.Text>
        <Typography.Text type="secondary">{offset}</Typography.Text>
      </div>
    );
  }
  return (
    <div className="q-run-progress" data-testid="run-progress">
      <Typography.Text strong>
        <Tag color="processing">{`轮次 ${progress.loop}/${progress.loops}`}</Tag>
        {`已开始 ${clockText(msSinceStart(progress.startAt, progress.offsetMs, now))}`}
      </Typography.Text>
      <Typography.Text type="secondary">
        {`请求 ${progress.attempts} · 成功 ${progress.granted} · `}
        {offset}
      </Typography.Text>
    </div>
  );
}
