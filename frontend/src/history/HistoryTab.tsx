import { useEffect, useMemo, useState } from 'react';
import { Alert, App as AntApp, Table, Tag } from 'antd';
import type { TableProps } from 'antd';
import { call, on, onOpen } from '../bridge';
import { HISTORY_EVENT, type RunRow } from './model';
import { RunDetail } from './RunDetail';
import { latestOnly } from './latest';
import './history.css';
import { KIND_LABEL, offsetMs, outcomeTag, runTime } from './format';

// As many as the program keeps by default.
const LIST_LIMIT = 200;

const columns: TableProps<RunRow>['columns'] = [
  // Narrow enough to fit the main panel at 1280 px: no sideways scroll.
  { title: '时间', dataIndex: 'started_at', width: 150, render: (ms: number) => runTime(ms) },
  {
    title: '类型',
    dataIndex: 'kind',
    width: 72,
    render: (k: string) => (k === 'rehearsal' ? <Tag color="purple">演练</Tag> : (KIND_LABEL[k] ?? k)),
  },
  { title: 'SID', dataIndex: 'sid', width: 64 },
  { title: 'PID', dataIndex: 'pid', width: 64 },
  { title: '名称', dataIndex: 'name', ellipsis: true },
  { title: '账号', dataIndex: 'accounts', width: 52 },
  { title: '成功', dataIndex: 'grants', width: 52 },
  { title: '首次发送', dataIndex: 'first_sent_ms', width: 96, align: 'right', render: (v: number | null) => offsetMs(v) },
  { title: '首次应答', dataIndex: 'first_answered_ms', width: 96, align: 'right', render: (v: number | null) => offsetMs(v) },
  {
    title: '结果',
    dataIndex: 'outcome',
    width: 76,
    render: (o: RunRow['outcome']) => {
      const t = outcomeTag(o);
      return <Tag color={t.color}>{t.text}</Tag>;
    },
  },
];

// The 历史 tab: the kept runs, newest first, kept current by the program's
// notice; a selected run opens below the list. Loaded only when the tab opens.
export default function HistoryTab() {
  const { message } = AntApp.useApp();
  const [runs, setRuns] = useState<RunRow[] | null>(null);
  const [failure, setFailure] = useState('');
  const [selected, setSelected] = useState<number | null>(null);

  // Notices come in bursts (a run's begin and end): only the newest answer counts.
  const load = useMemo(
    () =>
      latestOnly(
        () => call<RunRow[]>('ListRuns', LIST_LIMIT),
        (rows) => {
          setRuns(rows);
          setFailure('');
        },
        (e) => setFailure(e instanceof Error ? e.message : String(e)),
      ),
    [],
  );

  useEffect(() => {
    load();
    const off = on(HISTORY_EVENT, load);
    // Notices sent while the socket was down are lost: read the list anew.
    const offOpen = onOpen((again) => again && load());
    return () => {
      off();
      offOpen();
    };
  }, [load]);

  const run = useMemo(() => runs?.find((r) => r.id === selected) ?? null, [runs, selected]);

  return (
    <div className="q-history" data-testid="history">
      {failure && <Alert type="warning" showIcon message={failure} />}
      <Table<RunRow>
        size="small"
        rowKey="id"
        columns={columns}
        dataSource={runs ?? []}
        loading={runs === null && !failure}
        pagination={{ pageSize: 8, showSizeChanger: false }}
        tableLayout="fixed"
        rowClassName={(r) => (r.id === selected ? 'q-history-selected' : '')}
        onRow={(r) => ({ onClick: () => setSelected(r.id) })}
      />
      {run && <RunDetail key={run.id} run={run} onError={(t) => message.error(t)} />}
    </div>
  );
}
