import { useEffect, useState } from 'react';
import { Alert, Descriptions, Spin, Table, Tag } from 'antd';
import type { TableProps } from 'antd';
import { call } from '../bridge';
import { ExportButton } from '../ExportButton';
import { saveText, type AttemptsExport } from '../checks';
import type { CallRow, RunRow } from './model';
import { OpeningChart } from './OpeningChart';
import { VERDICT_COLOR, VERDICT_LABEL, verdictOf } from './opening';
import { KIND_LABEL, offsetMs, outcomeTag, plainMs, runFileName, runTime, spreadMs } from './format';

const columns: TableProps<CallRow>['columns'] = [
  { title: '#', dataIndex: 'seq', width: 70 },
  { title: '轮次', dataIndex: 'loop', width: 64 },
  { title: 'UID', dataIndex: 'uid', width: 110 },
  { title: '请求', dataIndex: 'action', width: 80, render: (a: string) => (a === 'exchange' ? '兑换' : '查询') },
  { title: 'PID', dataIndex: 'pid', width: 80 },
  { title: '发送 (ms)', dataIndex: 'sent_at_ms', width: 100, align: 'right', render: (v: number | null) => plainMs(v) },
  { title: '往返 (ms)', dataIndex: 'rtt_ms', width: 100, align: 'right', render: (v: number | null) => plainMs(v) },
  {
    title: '结果',
    key: 'verdict',
    width: 80,
    render: (_: unknown, c: CallRow) => {
      const v = verdictOf(c);
      return <Tag color={VERDICT_COLOR[v]}>{VERDICT_LABEL[v]}</Tag>;
    },
  },
  { title: '状态', dataIndex: 'status', width: 70 },
  { title: '消息', dataIndex: 'msg', ellipsis: true },
  { title: '错误', dataIndex: 'error', ellipsis: true },
];

// One kept run: its figures, 导出, the picture of its opening and its calls.
export function RunDetail({ run, onError }: { run: RunRow; onError: (text: string) => void }) {
  const [calls, setCalls] = useState<CallRow[] | null>(null);
  const [failure, setFailure] = useState('');
  const [exporting, setExporting] = useState(false);

  // Read again when the run moves on (a run still going gains calls).
  useEffect(() => {
    let live = true;
    setFailure('');
    call<CallRow[]>('RunAttempts', run.id).then(
      (rows) => live && setCalls(rows),
      (e: unknown) => live && setFailure(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [run.id, run.outcome, run.calls]);

  const exportRun = async () => {
    setExporting(true);
    try {
      const r = await call<AttemptsExport>('ExportAttempts', run.id);
      saveText(r.csv, runFileName(run));
    } catch (e) {
      onError(e instanceof Error ? e.message : String(e));
    } finally {
      setExporting(false);
    }
  };

  const tag = outcomeTag(run.outcome);
  return (
    <section className="q-run-detail" data-testid="run-detail" data-run={run.id}>
      <Descriptions size="small" column={4} bordered>
        <Descriptions.Item label="时间">{runTime(run.started_at)}</Descriptions.Item>
        <Descriptions.Item label="类型">{KIND_LABEL[run.kind] ?? run.kind}</Descriptions.Item>
        <Descriptions.Item label="结果">
          <Tag color={tag.color}>{tag.text}</Tag>
        </Descriptions.Item>
        <Descriptions.Item label="连接">{run.transport}</Descriptions.Item>
        <Descriptions.Item label="首次发送">{offsetMs(run.first_sent_ms)}</Descriptions.Item>
        <Descriptions.Item label="首次应答">{offsetMs(run.first_answered_ms)}</Descriptions.Item>
        <Descriptions.Item label="时钟偏差">{offsetMs(run.clock_offset_ms)}</Descriptions.Item>
        <Descriptions.Item label="时钟误差">{spreadMs(run.clock_uncertainty_ms)}</Descriptions.Item>
      </Descriptions>
      <ExportButton busy={exporting} onClick={() => void exportRun()} />
      {failure && <Alert type="error" showIcon message={failure} />}
      {!calls && !failure && <Spin />}
      {calls && (
        <>
          <OpeningChart calls={calls} uncertaintyMs={run.clock_uncertainty_ms} />
          <Table<CallRow>
            size="small"
            rowKey="seq"
            columns={columns}
            dataSource={calls}
            pagination={{ pageSize: 10, showSizeChanger: false }}
            scroll={{ x: 1000 }}
          />
        </>
      )}
    </section>
  );
}
