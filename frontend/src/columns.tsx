import { Tag } from 'antd';
import type { ColumnsType } from 'antd/es/table';
import type { PrizeInfo, RecordRow, ResultRow, ScoreResult } from './model';
import { pointsOf, resultMessage, resultPrizeName, scoreMessage, statusTag } from './rows';
import { msText } from './runClock';
import { statusMeaning } from './statusText';

function StatusCell({
  error,
  status,
  errorCode,
  msg,
}: {
  error?: string;
  status?: number;
  errorCode?: string;
  msg?: string;
}) {
  const tag = statusTag(error, status, errorCode);
  // A service status other than success: its number and what it means.
  const meaning = !error && tag.color === 'orange' ? statusMeaning(status, msg) : '';
  return (
    <span title={meaning || undefined}>
      <Tag color={tag.color}>{tag.text}</Tag>
      {meaning ? <span className="q-status-meaning">{meaning}</span> : null}
    </span>
  );
}

export const prizeColumns: ColumnsType<PrizeInfo> = [
  { title: 'PID', dataIndex: 'id', width: 92 },
  { title: '名称', dataIndex: 'name', minWidth: 220, ellipsis: true },
  { title: '积分', key: 'points', width: 90, render: (_, r) => pointsOf(r) },
  { title: '总量', dataIndex: 'num', width: 84 },
  { title: '剩余', dataIndex: 'left_num', width: 84 },
  { title: '状态', dataIndex: 'status', width: 82 },
  { title: '比例', dataIndex: 'percent', width: 88 },
];

export const scoreColumns: ColumnsType<ScoreResult> = [
  { title: 'UID', dataIndex: 'uid', width: 140 },
  { title: '可用积分', dataIndex: 'score', width: 110 },
  {
    title: '状态',
    key: 'state',
    width: 90,
    render: (_, r) => <StatusCell error={r.error} status={r.resp?.status} msg={r.resp?.msg} />,
  },
  { title: '消息', key: 'msg', render: (_, r) => scoreMessage(r) },
];

export const recordColumns: ColumnsType<RecordRow> = [
  { title: 'UID', dataIndex: 'uid', width: 140 },
  { title: '名称', dataIndex: 'name', minWidth: 220, ellipsis: true },
  { title: '积分', key: 'points', width: 90, render: (_, r) => pointsOf(r) },
  { title: '状态', dataIndex: 'status', width: 84 },
  { title: '时间', dataIndex: 'create_time', width: 130 },
];

// Fits the main panel at 1280 wide with no sideways scroll: narrow fixed
// columns, and the long texts cut with an ellipsis (in full on hover).
export const resultColumns: ColumnsType<ResultRow> = [
  { title: '轮次', dataIndex: 'loop', width: 56 },
  { title: 'UID', dataIndex: 'uid', width: 96, ellipsis: true },
  {
    title: '动作',
    key: 'action',
    width: 128,
    ellipsis: { showTitle: false },
    render: (_, r) =>
      r.rehearsal ? (
        <span title={`演练 · ${r.action}`}>
          <Tag color="purple" className="q-tag-tight">
            演练
          </Tag>
          {r.action}
        </span>
      ) : (
        <span title={r.action}>{r.action}</span>
      ),
  },
  { title: '奖品', key: 'prize', minWidth: 110, ellipsis: true, render: (_, r) => resultPrizeName(r) },
  {
    title: '状态',
    key: 'state',
    width: 120,
    render: (_, r) => (
      <StatusCell error={r.error} status={r.exchange?.status} errorCode={r.errorCode} msg={r.exchange?.msg} />
    ),
  },
  { title: '消息', key: 'msg', width: 140, ellipsis: true, render: (_, r) => resultMessage(r) },
  { title: '时刻 (+ms)', key: 'atMs', width: 92, align: 'right', render: (_, r) => msText(r.atMs, true) },
  { title: '耗时 (ms)', key: 'rttMs', width: 84, align: 'right', render: (_, r) => msText(r.rttMs) },
];

export const TABLE_WIDTH = { prizes: 760, scores: 680, records: 740, results: 826 } as const;
