import { Suspense, lazy, memo, useMemo } from 'react';
import { Spin, Statistic, Table, Tabs, Tag } from 'antd';
import type { TableProps } from 'antd';
import type { LogEntry, PrizeInfo, RecordRow, ResultRow, ScoreResult } from './model';
import { TABLE_WIDTH, prizeColumns, recordColumns, resultColumns, scoreColumns } from './columns';
import type { CheckRow } from './checks';
import { AccountsTab } from './AccountsTab';
import { isCanceled } from './rows';
import { ExportButton } from './ExportButton';

interface Props {
  accountCount: number;
  prizes: (PrizeInfo & { key: string })[];
  scores: (ScoreResult & { key: string })[];
  records: RecordRow[];
  results: ResultRow[];
  logs: LogEntry[];
  checks: CheckRow[];
  exporting: boolean;
  onExport: () => void;
}

// Its own chunk, fetched when the tab first opens.
const HistoryTab = lazy(() => import('./history/HistoryTab'));

const PAGINATION: TableProps['pagination'] = { pageSize: 12, showSizeChanger: false };

function StatCard({ title, value, note }: { title: string; value: number; note?: string }) {
  return (
    <div className="q-stat">
      <Statistic title={title} value={value} suffix={note ? <span className="q-stat-note">{note}</span> : undefined} />
    </div>
  );
}

// Redrawn only when its own entries change, not on every state change.
const LogView = memo(function LogView({ logs }: { logs: LogEntry[] }) {
  return (
    <div className="q-log" data-testid="log">
      {logs.map((e, i) => (
        <div key={i} className={`q-log-line q-log-${e.level}`}>
          <span>{e.time}</span>
          <span>
            <Tag>{e.level}</Tag>
          </span>
          <span className="q-log-msg">{e.message}</span>
        </div>
      ))}
    </div>
  );
});

// Each table is redrawn only when its own rows change.
const PagedTable = memo(function PagedTable<T extends object>(props: {
  columns: TableProps<T>['columns'];
  rows: T[];
  width: number;
}) {
  return (
    <Table<T>
      size="small"
      rowKey="key"
      columns={props.columns}
      dataSource={props.rows}
      pagination={PAGINATION}
      scroll={{ x: props.width }}
    />
  );
}) as <T extends object>(props: { columns: TableProps<T>['columns']; rows: T[]; width: number }) => JSX.Element;

export const MainPanel = memo(function MainPanel({
  accountCount,
  prizes,
  scores,
  records,
  results,
  logs,
  checks,
  exporting,
  onExport,
}: Props) {
  // Calls that stop-after-success cut short are no results of their own.
  const canceled = useMemo(() => results.filter((r) => isCanceled(r.errorCode)).length, [results]);
  const items = [
    {
      key: 'prizes',
      label: '奖品',
      children: <PagedTable columns={prizeColumns} rows={prizes} width={TABLE_WIDTH.prizes} />,
    },
    {
      key: 'scores',
      label: '积分',
      children: <PagedTable columns={scoreColumns} rows={scores} width={TABLE_WIDTH.scores} />,
    },
    {
      key: 'records',
      label: '记录',
      children: <PagedTable columns={recordColumns} rows={records} width={TABLE_WIDTH.records} />,
    },
    {
      key: 'results',
      label: '结果',
      children: (
        <>
          <ExportButton busy={exporting} onClick={onExport} />
          <PagedTable columns={resultColumns} rows={results} width={TABLE_WIDTH.results} />
        </>
      ),
    },
    { key: 'logs', label: '日志', children: <LogView logs={logs} /> },
    { key: 'accounts', label: '账号', children: <AccountsTab rows={checks} /> },
    {
      key: 'history',
      label: '历史',
      children: (
        <Suspense fallback={<Spin />}>
          <HistoryTab />
        </Suspense>
      ),
    },
  ];

  return (
    <main className="q-panel q-main">
      <div className="q-stats">
        <StatCard title="账号" value={accountCount} />
        <StatCard title="奖品" value={prizes.length} />
        <StatCard title="积分结果" value={scores.length} />
        <StatCard
          title="抢购结果"
          value={results.length - canceled}
          note={canceled > 0 ? `已取消 ${canceled}` : undefined}
        />
      </div>
      <Tabs className="q-tabs" defaultActiveKey="prizes" items={items} />
    </main>
  );
});
