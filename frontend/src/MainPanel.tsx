import { Statistic, Table, Tabs, Tag } from 'antd';
import type { TableProps } from 'antd';
import type { LogEntry, PrizeInfo, RecordRow, ResultRow, ScoreResult } from './model';
import { TABLE_WIDTH, prizeColumns, recordColumns, resultColumns, scoreColumns } from './columns';

interface Props {
  counts: { accounts: number; prizes: number; scores: number; results: number };
  prizes: (PrizeInfo & { key: string })[];
  scores: (ScoreResult & { key: string })[];
  records: RecordRow[];
  results: ResultRow[];
  logs: LogEntry[];
}

const PAGINATION: TableProps['pagination'] = { pageSize: 12, showSizeChanger: false };

function StatCard({ title, value }: { title: string; value: number }) {
  return (
    <div className="q-stat">
      <Statistic title={title} value={value} />
    </div>
  );
}

function LogView({ logs }: { logs: LogEntry[] }) {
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
}

export function MainPanel({ counts, prizes, scores, records, results, logs }: Props) {
  const items = [
    {
      key: 'prizes',
      label: '奖品',
      children: (
        <Table
          size="small"
          rowKey="key"
          columns={prizeColumns}
          dataSource={prizes}
          pagination={PAGINATION}
          scroll={{ x: TABLE_WIDTH.prizes }}
        />
      ),
    },
    {
      key: 'scores',
      label: '积分',
      children: (
        <Table
          size="small"
          rowKey="key"
          columns={scoreColumns}
          dataSource={scores}
          pagination={PAGINATION}
          scroll={{ x: TABLE_WIDTH.scores }}
        />
      ),
    },
    {
      key: 'records',
      label: '记录',
      children: (
        <Table
          size="small"
          rowKey="key"
          columns={recordColumns}
          dataSource={records}
          pagination={PAGINATION}
          scroll={{ x: TABLE_WIDTH.records }}
        />
      ),
    },
    {
      key: 'results',
      label: '结果',
      children: (
        <Table
          size="small"
          rowKey="key"
          columns={resultColumns}
          dataSource={results}
          pagination={PAGINATION}
          scroll={{ x: TABLE_WIDTH.results }}
        />
      ),
    },
    { key: 'logs', label: '日志', children: <LogView logs={logs} /> },
  ];

  return (
    <main className="q-panel q-main">
      <div className="q-stats">
        <StatCard title="账号" value={counts.accounts} />
        <StatCard title="奖品" value={counts.prizes} />
        <StatCard title="积分结果" value={counts.scores} />
        <StatCard title="抢购结果" value={counts.results} />
      </div>
      <Tabs className="q-tabs" defaultActiveKey="prizes" items={items} />
    </main>
  );
}
